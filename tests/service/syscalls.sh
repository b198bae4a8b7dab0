#!/usr/bin/env bash
# Runs a whole server session under strace (logins, chat, a race with its
# datagrams, the admin socket, metrics scrapes, a reload by SIGHUP, quit) and checks that every
# system call it made is one the unit's SystemCallFilter lets through, so the
# sandbox cannot kill the server on a path no test under systemd walks.
#
# usage: syscalls.sh SERVER ZUBBENCH ZUBCTL SANDBOX_CONF
# Exit 0: all allowed; 1: a call outside the filter (named) or a broken
# session; 77: skipped (strace, systemd-analyze or python3 missing).
set -u
server=$1 bench=$2 zubctl=$3 sandbox=$4
for tool in strace systemd-analyze python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done

work=$(mktemp -d)
tracer=
cleanup() {
    exec 3>&- 2>/dev/null
    if [ -n "$tracer" ] && kill -0 "$tracer" 2>/dev/null; then
        kill "$tracer"
        wait "$tracer" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$work/server.out" ] && tail -20 "$work/server.out"
    exit 1
}

# The names a filter spec stands for; groups are expanded recursively.
expand() {
    local name=$1
    if [ "${name#@}" = "$name" ]; then
        echo "$name"
        return
    fi
    systemd-analyze syscall-filter --no-pager "$name" | tail -n +2 | grep -v '^ *#' | while read -r item; do
        [ -n "$item" ] && expand "$item"
    done
}

# The allowed set, from the unit's own SystemCallFilter= lines: a plain line
# adds to the allow list, a ~ line takes out.
allowed=$work/allowed
: >"$allowed"
while IFS= read -r spec; do
    spec=${spec#SystemCallFilter=}
    if [ "${spec#\~}" != "$spec" ]; then
        for item in ${spec#\~}; do expand "$item"; done | sort -u >"$work/deny"
        comm -23 <(sort -u "$allowed") "$work/deny" >"$work/next" && mv "$work/next" "$allowed"
    else
        for item in $spec; do expand "$item"; done >>"$allowed"
    fi
done < <(grep '^SystemCallFilter=' "$sandbox")
sort -u -o "$allowed" "$allowed"
[ -s "$allowed" ] || fail "no system call filter found in $sandbox"

read -r tcp udp metrics < <(python3 -c '
import socket
t = socket.socket(); t.bind(("127.0.0.1", 0))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
m = socket.socket(); m.bind(("127.0.0.1", 0))
print(t.getsockname()[1], u.getsockname()[1], m.getsockname()[1])')
mkdir "$work/srv"
printf 'TCP_Port:%s\r\nUDP_Port:%s\r\nNbPlayers:64\r\nNbGames:32\r\nNbChats:32\r\n' "$tcp" "$udp" >"$work/srv/ZubServer.cfg"
sock=$work/admin.sock
ctl() { "$zubctl" --socket "$sock" "$@" >>"$work/ctl.out" 2>&1; }

# Standard input stays open (a FIFO held by this shell) so the headless
# server waits for commands the way it does under systemd. Leak checking
# (a sanitized build) cannot run under a tracer.
mkfifo "$work/in"
exec 3<>"$work/in"
# As the unit runs it: notifications on (nobody listens to them here, the
# calls are what counts) and the log lines on standard output too.
NOTIFY_SOCKET="@zub-syscalls-$$" WATCHDOG_USEC=1000000 ASAN_OPTIONS=detect_leaks=0 strace -f -c -o "$work/strace.txt" \
    "$server" --headless --dir "$work/srv" --admin-socket "$sock" --log-stdout --metrics "127.0.0.1:$metrics" <&3 >"$work/server.out" 2>&1 &
tracer=$!

for _ in $(seq 300); do
    ctl status && break
    kill -0 "$tracer" 2>/dev/null || fail "the server stopped during start-up"
    sleep 0.1
done
ctl status || fail "the server did not answer on its admin socket"
pid=$(tr -dc 0-9 <"$work/srv/ZubServer.lock")
[ -n "$pid" ] || fail "no process id in ZubServer.lock"

"$bench" relay --port "$tcp" --pid "$pid" -n 8 -d 1 >"$work/relay.out" 2>&1 || fail "zubbench relay: $(tail -5 "$work/relay.out")"
"$bench" lobby --port "$tcp" --pid "$pid" -n 16 -d 1 >"$work/lobby.out" 2>&1 || fail "zubbench lobby: $(tail -5 "$work/lobby.out")"
for command in "players" "rooms" "message maintenance at nine" "ban 192.0.2.0/24 30m testing" "bans" \
               "unban 192.0.2.0/24" "reload"; do
    ctl $command || fail "zubctl $command: $(tail -3 "$work/ctl.out")"
done
# The metrics endpoint: both pages, and a request it refuses.
python3 - "$metrics" >"$work/scrape.out" 2>&1 <<'PY' || fail "metrics scrape: $(tail -5 "$work/scrape.out")"
import sys, urllib.error, urllib.request
base = "http://127.0.0.1:%s" % sys.argv[1]
body = urllib.request.urlopen(base + "/metrics", timeout=5).read().decode()
assert "zubserver_players " in body and "process_open_fds " in body, body
assert urllib.request.urlopen(base + "/healthz", timeout=5).read() == b"ok\n"
try:
    urllib.request.urlopen(base + "/nope", timeout=5)
    raise SystemExit("/nope answered 200")
except urllib.error.HTTPError as e:
    assert e.code == 404, e.code
PY
kill -HUP "$pid"
sleep 0.5
ctl status || fail "the server did not survive SIGHUP"
ctl quit
for _ in $(seq 200); do
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$tracer" 2>/dev/null && fail "the server did not stop on quit"
wait "$tracer"
tracer=

# The summary's rows: "% time seconds usecs/call calls [errors] syscall".
awk '/^-/ { section++; next } section == 1 { print $NF }' "$work/strace.txt" | sort -u >"$work/used"
[ -s "$work/used" ] || fail "strace recorded no system calls"
outside=$(comm -23 "$work/used" "$allowed")
echo "$(wc -l <"$work/used") distinct system calls, checked against $(wc -l <"$allowed") allowed"
if [ -n "$outside" ]; then
    echo "FAIL: system calls outside the unit's SystemCallFilter:" $outside
    exit 1
fi
echo "all allowed: $(tr '\n' ' ' <"$work/used")"
