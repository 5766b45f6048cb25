#!/bin/bash
# The viewer's memory over reconnects, through the real programs: quorvane-host and the viewer, each on an Xvfb
# of its own, over loopback in a network namespace of this script's own (sound off); every connection to the
# host's port is cut (ss -K) once the viewer shows a picture again, N times (40 unless --cycles says). Prints
# the viewer's resident memory after each session and the growth of its anonymous memory (the heap and the
# stacks, resident or swapped out; resident figures alone come and go with the machine's memory pressure)
# from the 5th session to the last (goal: within 5 MB). Needs unshare, ip and ss (util-linux, iproute2). Everything runs in a temporary folder, and only the
# processes started here are stopped.
set -u
CYCLES=40
while [ $# -gt 0 ]; do
    case "$1" in
        --cycles) CYCLES="$2"; shift 2 ;;
        *) echo "usage: bench-reconnect [--cycles N]" >&2; exit 2 ;;
    esac
done
HERE="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${QUORVANE_BENCH_NETNS:-}" ]; then
    # Again in a network namespace of its own, where cutting connections touches nobody else's.
    as_root=(-r)
    [ "$(id -u)" -eq 0 ] && as_root=()
    exec unshare "${as_root[@]}" -n env QUORVANE_BENCH_NETNS=1 "$0" --cycles "$CYCLES"
fi
HOST="$HERE/../Apps/Host/quorvane-host"
VIEWER="$HERE/../Apps/Client/quorvane"
for p in "$HOST" "$VIEWER"; do [ -x "$p" ] || { echo "not built: $p" >&2; exit 1; }; done
WORK="$(mktemp -d)"
PIDS=()
stop() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    if [ -n "${QUORVANE_BENCH_KEEP:-}" ]; then echo "logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap stop EXIT
ip link set lo up
# Two free display numbers.
free_display() {
    local n=$1
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    echo "$n"
}
DH=$(free_display 140)
Xvfb ":$DH" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xh.log" 2>&1 & PIDS+=($!)
sleep 1
DV=$(free_display $((DH + 1)))
Xvfb ":$DV" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xv.log" 2>&1 & PIDS+=($!)
mkdir -p "$WORK/host-run" "$WORK/viewer-run"
chmod 700 "$WORK/host-run" "$WORK/viewer-run"
for i in $(seq 50); do [ -e "/tmp/.X11-unix/X$DH" ] && [ -e "/tmp/.X11-unix/X$DV" ] && break; sleep 0.2; done
env DISPLAY=":$DH" QUORVANE_HOME="$WORK/host-home" XDG_RUNTIME_DIR="$WORK/host-run" QT_QPA_PLATFORM=xcb \
    PULSE_SERVER=unix:/nonexistent "$HOST" --scratch --loopback-test --write-pairing-code "$WORK/code" \
    --devices-may everything --log "$WORK/host.log" >"$WORK/host.out" 2>&1 & PIDS+=($!)
for i in $(seq 150); do [ -s "$WORK/code" ] && break; sleep 0.2; done
[ -s "$WORK/code" ] || { echo "the host did not start:"; cat "$WORK/host.out"; exit 1; }
VIEWER_RUN=(env DISPLAY=":$DV" HOME="$WORK/viewer-home" QUORVANE_HOME="$WORK/viewer-home"
    XDG_RUNTIME_DIR="$WORK/viewer-run" QT_QPA_PLATFORM=xcb PULSE_SERVER=unix:/nonexistent "$VIEWER" --scratch
    --address 127.0.0.1)
"${VIEWER_RUN[@]}" --log "$WORK/pair.log" --pair "$(cat "$WORK/code")" >"$WORK/pair.out" 2>&1 || {
    echo "pairing failed:"; cat "$WORK/pair.out"; exit 1; }
NAME=$(sed -n 's/.*paired with \([^ ]*\).*/\1/p' "$WORK/pair.log" | head -1)
"${VIEWER_RUN[@]}" --log "$WORK/viewer.log" --connect "$NAME" >"$WORK/viewer.out" 2>&1 & VP=$!
PIDS+=($VP)
shown() {
    local n
    n=$(grep -c "the picture is" "$WORK/viewer.log" 2>/dev/null)
    echo "${n:-0}"
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$VP/status"; }
# Anonymous memory, resident or swapped out: what a leak grows, whatever the machine's memory pressure does.
anon() { awk '/RssAnon/ {a = $2} /VmSwap/ {s = $2} END {print a + s}' "/proc/$VP/status"; }
echo "bench-reconnect: $CYCLES cuts; load $(cut -d' ' -f1-3 /proc/loadavg)"
# The baseline: after the 5th session (the 1st in a shorter run).
BASE=5
[ "$CYCLES" -lt 4 ] && BASE=1
AFTERBASE=0
for c in $(seq 1 $((CYCLES + 1))); do
    for i in $(seq 600); do [ "$(shown)" -ge "$c" ] && break; sleep 0.1; done
    [ "$(shown)" -ge "$c" ] || { echo "session $c never showed a picture:"; tail -20 "$WORK/viewer.log"; exit 1; }
    # The session settles before it is measured.
    sleep 2
    now=$(anon)
    echo "session $c: viewer resident $(($(rss) / 1024)) MB, anonymous $((now / 1024)) MB ($now kB)"
    [ "$c" -eq "$BASE" ] && AFTERBASE=$now
    [ "$c" -le "$CYCLES" ] && ss -K '( dport = :47800 or sport = :47800 )' >/dev/null 2>&1
done
GROWTH=$(((now - AFTERBASE) / 1024))
echo "after session $((CYCLES + 1)) against after session $BASE: anonymous $GROWTH MB (goal: within 5 MB) $([ "$GROWTH" -le 5 ] && echo met || echo MISSED); load $(cut -d' ' -f1-3 /proc/loadavg)"
