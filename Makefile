# Two commands for a new user: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES := cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev pkg-config

.PHONY: run test build deps bench fuzz clean

# Installs only what is missing, so a machine that has everything pays nothing.
deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

run: build
	mkdir -p var
	./build/zubserver --dir var

test: deps
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DZUB_SANITIZE=ON -DZUB_WERROR=ON >/dev/null
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf build
