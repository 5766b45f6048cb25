#!/bin/bash
# A long day of one viewer with one host, through the real programs: quorvane-host and the viewer, each on an
# Xvfb of its own, over loopback in a network namespace of this script's own (sound off), for N minutes (60
# unless --minutes says). Every minute the connection is cut (ss -K) and the viewer reconnects by itself;
# each session that connects runs the viewer's soak round (--soak-test: the viewport at four other sizes, a
# terminal that answers a line and is closed, a 1 MiB file sent to the host and a file of the host's
# fetched), and the script copies a line into each side's clipboard (xclip) and reads it on the other.
# Prints a line a minute (both programs' resident memory and their anonymous memory, the heap and stacks
# resident or swapped out, which the machine's memory pressure does not change; open descriptors and
# threads; what arrived) and at the end each program's anonymous growth from the 5th minute to the last (goal for the
# viewer: within 5 MB) and how many of the rounds' steps came through. Needs unshare, ip, ss and xclip. Everything runs in a temporary
# folder, and only the processes started here are stopped.
set -u
MINUTES=60
while [ $# -gt 0 ]; do
    case "$1" in
        --minutes) MINUTES="$2"; shift 2 ;;
        *) echo "usage: bench-soak [--minutes N]" >&2; exit 2 ;;
    esac
done
HERE="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${QUORVANE_BENCH_NETNS:-}" ]; then
    # Again in a network namespace of its own, where cutting connections touches nobody else's.
    as_root=(-r)
    [ "$(id -u)" -eq 0 ] && as_root=()
    exec unshare "${as_root[@]}" -n env QUORVANE_BENCH_NETNS=1 "$0" --minutes "$MINUTES"
fi
HOST="$HERE/../Apps/Host/quorvane-host"
VIEWER="$HERE/../Apps/Client/quorvane"
for p in "$HOST" "$VIEWER"; do [ -x "$p" ] || { echo "not built: $p" >&2; exit 1; }; done
command -v xclip >/dev/null || { echo "xclip is not installed" >&2; exit 1; }
WORK="$(mktemp -d)"
PIDS=()
stop() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    if [ -n "${QUORVANE_BENCH_KEEP:-}" ]; then echo "logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap stop EXIT
ip link set lo up
free_display() {
    local n=$1
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    echo "$n"
}
DH=$(free_display 160)
Xvfb ":$DH" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xh.log" 2>&1 & PIDS+=($!)
sleep 1
DV=$(free_display $((DH + 1)))
Xvfb ":$DV" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xv.log" 2>&1 & PIDS+=($!)
mkdir -p "$WORK/host-run" "$WORK/viewer-run" "$WORK/host-home/Documents"
chmod 700 "$WORK/host-run" "$WORK/viewer-run"
head -c 262144 /dev/urandom >"$WORK/host-home/Documents/fetched.bin"
for i in $(seq 50); do [ -e "/tmp/.X11-unix/X$DH" ] && [ -e "/tmp/.X11-unix/X$DV" ] && break; sleep 0.2; done
env DISPLAY=":$DH" HOME="$WORK/host-home" QUORVANE_HOME="$WORK/host-home" XDG_RUNTIME_DIR="$WORK/host-run" \
    QT_QPA_PLATFORM=xcb PULSE_SERVER=unix:/nonexistent "$HOST" --scratch --loopback-test \
    --write-pairing-code "$WORK/code" --devices-may everything --log "$WORK/host.log" >"$WORK/host.out" 2>&1 &
HP=$!
PIDS+=($HP)
for i in $(seq 150); do [ -s "$WORK/code" ] && break; sleep 0.2; done
[ -s "$WORK/code" ] || { echo "the host did not start:"; cat "$WORK/host.out"; exit 1; }
VIEWER_RUN=(env DISPLAY=":$DV" HOME="$WORK/viewer-home" QUORVANE_HOME="$WORK/viewer-home"
    XDG_RUNTIME_DIR="$WORK/viewer-run" QT_QPA_PLATFORM=xcb PULSE_SERVER=unix:/nonexistent "$VIEWER" --scratch
    --address 127.0.0.1)
"${VIEWER_RUN[@]}" --log "$WORK/pair.log" --pair "$(cat "$WORK/code")" >"$WORK/pair.out" 2>&1 || {
    echo "pairing failed:"; cat "$WORK/pair.out"; exit 1; }
NAME=$(sed -n 's/.*paired with \([^ ]*\).*/\1/p' "$WORK/pair.log" | head -1)
"${VIEWER_RUN[@]}" --log "$WORK/viewer.log" --connect "$NAME" \
    --soak-test "$WORK/host-home/Documents/fetched.bin" >"$WORK/viewer.out" 2>&1 & VP=$!
PIDS+=($VP)

count() { # file text
    local n
    n=$(grep -c -- "$2" "$1" 2>/dev/null)
    echo "${n:-0}"
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# Anonymous memory, resident or swapped out: what a leak grows, whatever the machine's memory pressure does.
anon() { awk '/RssAnon/ {a = $2} /VmSwap/ {s = $2} END {print a + s}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
threads() { awk '/Threads/ {print $2}' "/proc/$1/status"; }
alive() { kill -0 "$1" 2>/dev/null; }
# Puts a line into the clipboard of one display and waits until the other display's clipboard reads it.
copied() { # from-display to-display text
    printf '%s' "$3" | DISPLAY=":$1" xclip -selection clipboard -i 2>/dev/null
    for i in $(seq 100); do
        [ "$(DISPLAY=":$2" timeout 5 xclip -selection clipboard -o 2>/dev/null)" = "$3" ] && return 0
        sleep 0.2
    done
    return 1
}

INTO="$WORK/host-home/Downloads/Quorvane"
BACK="$WORK/viewer-home/Downloads/Quorvane"
echo "bench-soak: $MINUTES minutes, a cut a minute; $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
CLIP_TO=0
CLIP_FROM=0
SENT=0
FETCHED=0
ANSWERED=0
VIEWPORTS=0
START=$SECONDS
V5=0
H5=0
for m in $(seq 1 "$MINUTES"); do
    minute_start=$SECONDS
    alive "$VP" || { echo "minute $m: the viewer ended"; tail -20 "$WORK/viewer.log"; exit 1; }
    alive "$HP" || { echo "minute $m: the host ended"; tail -20 "$WORK/host.log"; exit 1; }
    # The round of this minute's session, and its steps' time to run.
    for i in $(seq 450); do [ "$(count "$WORK/viewer.log" "soak: round $m with")" -ge 1 ] && break; sleep 0.1; done
    [ "$(count "$WORK/viewer.log" "soak: round $m with")" -ge 1 ] || {
        echo "minute $m: no session"; tail -20 "$WORK/viewer.log"; exit 1; }
    copied "$DV" "$DH" "soak-to-host-$m" && CLIP_TO=$((CLIP_TO + 1))
    copied "$DH" "$DV" "soak-from-host-$m" && CLIP_FROM=$((CLIP_FROM + 1))
    for i in $(seq 300); do
        [ -e "$INTO/quorvane-soak-$m.bin" ] && [ "$(count "$WORK/viewer.log" "soak: round $m: the terminal")" -ge 1 ] &&
            [ -n "$(ls "$BACK" 2>/dev/null)" ] && break
        sleep 0.1
    done
    [ "$(stat -c %s "$INTO/quorvane-soak-$m.bin" 2>/dev/null)" = 1048576 ] && SENT=$((SENT + 1))
    rm -f "$INTO"/quorvane-soak-*.bin
    if cmp -s "$WORK/host-home/Documents/fetched.bin" "$BACK/fetched.bin"; then FETCHED=$((FETCHED + 1)); fi
    rm -rf "$BACK"
    # The rest of the minute, then the figures and the cut.
    while [ $((SECONDS - minute_start)) -lt 55 ]; do sleep 1; done
    [ "$(count "$WORK/viewer.log" "soak: round $m: the terminal answered")" -ge 1 ] && ANSWERED=$((ANSWERED + 1))
    VIEWPORTS=$((VIEWPORTS + $(count "$WORK/viewer.log" "soak: round $m: viewport")))
    v=$(anon "$VP")
    h=$(anon "$HP")
    [ "$m" -eq 5 ] && { V5=$v; H5=$h; }
    [ "$MINUTES" -lt 5 ] && [ "$m" -eq 1 ] && { V5=$v; H5=$h; }
    printf 'minute %d: viewer %d MB (anonymous %d), %d fds, %d threads; host %d MB (anonymous %d), %d fds, %d threads; terminal %d/%d, files %d/%d sent, %d/%d fetched, clipboard %d/%d to the host, %d/%d back; load %s\n' \
        "$m" $(($(rss "$VP") / 1024)) $((v / 1024)) "$(fds "$VP")" "$(threads "$VP")" $(($(rss "$HP") / 1024)) \
        $((h / 1024)) "$(fds "$HP")" "$(threads "$HP")" \
        "$ANSWERED" "$m" "$SENT" "$m" "$FETCHED" "$m" "$CLIP_TO" "$m" \
        "$CLIP_FROM" "$m" "$(cut -d' ' -f1 /proc/loadavg)"
    [ "$m" -lt "$MINUTES" ] && ss -K '( dport = :47800 or sport = :47800 )' >/dev/null 2>&1
    while [ $((SECONDS - minute_start)) -lt 60 ]; do sleep 0.5; done
done
v=$(anon "$VP")
h=$(anon "$HP")
FROM=5
[ "$MINUTES" -lt 5 ] && FROM=1
VG=$(((v - V5) / 1024))
HG=$(((h - H5) / 1024))
echo "after $(((SECONDS - START) / 60)) minutes: viewer anonymous $((v / 1024)) MB, $VG MB from minute $FROM" \
    "(goal: within 5 MB) $([ "$VG" -le 5 ] && echo met || echo MISSED); host anonymous $((h / 1024)) MB, $HG MB" \
    "from minute $FROM"
echo "sessions $(count "$WORK/viewer.log" "soak: round [0-9]* with") of $MINUTES; viewport sizes asked $VIEWPORTS of" \
    "$((4 * MINUTES)); terminal answered $ANSWERED of $MINUTES; files sent $SENT, fetched $FETCHED; clipboard" \
    "$CLIP_TO to the host, $CLIP_FROM back; load $(cut -d' ' -f1-3 /proc/loadavg)"
