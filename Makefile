# Two commands for a new user: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES := cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev pkg-config clang libclang-rt-dev libedit-dev libsystemd-dev libmicrohttpd-dev

.PHONY: run test build deps bench fuzz soak clean install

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

# Release binaries, manual pages, documentation and the systemd units under
# PREFIX (the units' ExecStart names PREFIX/bin/zubserver); DESTDIR stages
# the tree elsewhere for packaging.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

run: build
	mkdir -p var
	./build/zubserver --dir var

test: deps
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DZUB_SANITIZE=ON -DZUB_WERROR=ON >/dev/null
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 300

# Release binaries, the micro-benchmarks, then the standard load scenarios
# against a server on free loopback ports (6 to 10 minutes), ending in
# one table. BENCH_ARGS=--quick makes the scenarios short.
bench: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS) --target zubserver zubbench zubforward zubmicro
	./build/zubmicro --benchmark_out=build/micro.csv --benchmark_out_format=csv
	./build/zubbench suite --micro build/micro.csv $(BENCH_ARGS)

# Every fuzz target for FUZZ_SECONDS (default 60) each, built with clang in
# build/fuzz; each starts from a scratch copy of fuzz/corpus/<target>, so the
# repository's corpus is not grown. Saved crash inputs are replayed first.
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_JOBS=$(JOBS) bash tests/fuzz_smoke.sh $(FUZZ_SECONDS)

# Release binaries, then 128 clients on seeded random walks through valid and
# invalid actions for SOAK_SECONDS (default 600) against a server on free
# loopback ports, ending in the server's checks (alive, a fresh login,
# counters and rooms that match the clients left, record files, a restart).
SOAK_SECONDS ?= 600
soak: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS) --target zubserver zubbench
	./build/zubbench chaos -n 128 -d $(SOAK_SECONDS)

clean:
	rm -rf build
