#!/usr/bin/env bash
# Installs the build into temporary trees and checks what landed: the
# layout under DESTDIR, the units' ExecStart under another prefix, the manual
# pages, and (where systemd-analyze exists) that systemd accepts the units
# and rates their sandbox 1.5 or better.
#
# usage: install.sh BUILD_DIR
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# 1. DESTDIR with the default layout under /usr/local.
DESTDIR=$work/root cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
root=$work/root/usr/local
for file in bin/zubserver bin/zubctl; do
    [ -x "$root/$file" ] || fail "$file missing or not executable"
done
for file in share/man/man1/zubserver.1 share/man/man1/zubctl.1 share/doc/zubserver/README.md \
            share/doc/zubserver/SECURITY.md share/doc/zubserver/ARCHITECTURE.md \
            share/doc/zubserver/grafana/zubserver-dashboard.json \
            lib/systemd/system/zubserver.service lib/systemd/system/zubserver@.service; do
    [ -f "$root/$file" ] || fail "$file missing"
done
if command -v python3 >/dev/null; then
    python3 -m json.tool "$root/share/doc/zubserver/grafana/zubserver-dashboard.json" >/dev/null ||
        fail "the Grafana dashboard is not valid JSON"
fi
# Nothing escapes DESTDIR.
stray=$(find "$work/root" -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$stray" ] || fail "installed outside usr/: $stray"
grep -q '^ExecStart=/usr/local/bin/zubserver --headless' "$root/lib/systemd/system/zubserver.service" ||
    fail "zubserver.service: ExecStart does not name /usr/local/bin/zubserver"
grep -q '^StateDirectory=zubserver/%i$' "$root/lib/systemd/system/zubserver@.service" ||
    fail "zubserver@.service: no per-instance StateDirectory"
grep -q '^RuntimeDirectory=zubserver/%i$' "$root/lib/systemd/system/zubserver@.service" ||
    fail "zubserver@.service: no per-instance RuntimeDirectory"
grep -l '@ZUB_[A-Z_]*@' "$root"/lib/systemd/system/* && fail "a placeholder left unreplaced in a unit"

# 2. The manual pages render without a warning.
for page in zubserver zubctl; do
    file=$root/share/man/man1/$page.1
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >"$work/$page.txt")
    [ -z "$warnings" ] || fail "man -l $page.1: $warnings"
    grep -q "^NAME" "$work/$page.txt" || fail "man -l $page.1 shows no NAME section"
    if command -v groff >/dev/null; then
        warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1)
        [ -z "$warnings" ] || fail "groff $page.1: $warnings"
    fi
done
grep -q -- "--instance" "$work/zubctl.txt" || fail "zubctl.1 does not describe --instance"

# 3. A real prefix, so ExecStart names a binary that exists for verify.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install2.log" 2>&1 || { cat "$work/install2.log"; exit 1; }
units=$prefix/lib/systemd/system
grep -q "^ExecStart=$prefix/bin/zubserver " "$units/zubserver.service" ||
    fail "ExecStart does not follow --prefix: $(grep ^ExecStart= "$units/zubserver.service")"

if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze is not installed (units not verified nor rated)"
    exit $failed
fi
# A template is verified through one of its instances.
cp "$units/zubserver@.service" "$work/zubserver@second.service"
for unit in "$units/zubserver.service" "$work/zubserver@second.service"; do
    name=$(basename "$unit")
    out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1)
    [ -z "$out" ] || fail "systemd-analyze verify $name: $out"
    rating=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 |
             sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "$name: exposure $rating"
    [ -n "$rating" ] || fail "systemd-analyze security $name gave no rating"
    [ -n "$rating" ] && awk -v r="$rating" 'BEGIN { exit !(r <= 1.5) }' || fail "$name rated $rating, above 1.5"
done
exit $failed
