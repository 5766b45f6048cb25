#!/bin/bash
# Files over loopback through the real programs: one file of N MiB (1 GiB unless --mib says) sent by the
# viewer's worker to quorvane-host and fetched back, beside scp to an sshd this script starts on a free port
# with throwaway keys, and beside the module's sealing benchmark on one core; then many small files (10,000 of
# 4 KiB unless --files says) handed to the viewer on its command line, as a file manager's "Open With" does,
# and sent in one batch (goal: 2,000 files/s or more). Prints the rates, the ratios and how much the host's
# memory grew while it received. Everything runs in a temporary folder, and only the processes started here
# are stopped.
set -u
MIB=1024
SCP=1
FILES=10000
while [ $# -gt 0 ]; do
    case "$1" in
        --mib) MIB="$2"; shift 2 ;;
        --no-scp) SCP=0; shift ;;
        --files) FILES="$2"; shift 2 ;;
        *) echo "usage: bench-files [--mib N] [--files N] [--no-scp]" >&2; exit 2 ;;
    esac
done
HERE="$(cd "$(dirname "$0")" && pwd)"
HOST="$HERE/../Apps/Host/quorvane-host"
VIEWER="$HERE/../Apps/Client/quorvane"
for p in "$HOST" "$VIEWER"; do [ -x "$p" ] || { echo "not built: $p" >&2; exit 1; }; done
WORK="$(mktemp -d)"
PIDS=()
stop() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap stop EXIT
now() { date +%s.%N; }
rate() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN { printf "%.1f", b / (t1 - t0) / 1048576 }'; }
# The waits below start no process while they wait (a stat or a grep every few milliseconds would take the
# cores the programs are measured on): a read that times out on a pipe nothing writes to is the nap.
exec {NAP}<> <(:)
nap() { read -r -t 0.02 -u "$NAP" _; }
waitfor() { # file size timeout: the receiver gives a file its final name only once it is whole
    local deadline=$((SECONDS + $3))
    until [ -e "$1" ]; do
        [ "$SECONDS" -gt "$deadline" ] && return 1
        nap
    done
    [ "$(stat -c %s "$1")" = "$2" ]
}
waitline() { # file text timeout: reads the log as it grows, line by line
    local deadline=$((SECONDS + $3)) line part="" fd
    until [ -e "$1" ]; do
        [ "$SECONDS" -gt "$deadline" ] && return 1
        nap
    done
    exec {fd}<"$1"
    while :; do
        while IFS= read -r -u "$fd" line; do
            line="$part$line"
            part=""
            [[ "$line" == *"$2"* ]] && { exec {fd}<&-; return 0; }
        done
        # A line still being written is kept until its end arrives.
        part="$part$line"
        [[ "$part" == *"$2"* ]] && { exec {fd}<&-; return 0; }
        [ "$SECONDS" -gt "$deadline" ] && { exec {fd}<&-; return 1; }
        nap
    done
}
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }
BYTES=$((MIB * 1048576))

# An X display for the host (it serves one); the viewer needs none.
DISPLAY_NUMBER=$(( 200 + RANDOM % 300 ))
Xvfb ":$DISPLAY_NUMBER" -screen 0 640x480x24 -nolisten tcp > "$WORK/x.log" 2>&1 &
PIDS+=($!)
sleep 1
mkdir -p "$WORK/host-home/Documents" "$WORK/host-run" "$WORK/viewer-run"
chmod 700 "$WORK/host-run" "$WORK/viewer-run"
head -c "$BYTES" /dev/urandom > "$WORK/host-home/Documents/big.bin"
DISPLAY=":$DISPLAY_NUMBER" QUORVANE_HOME="$WORK/host-home" XDG_RUNTIME_DIR="$WORK/host-run" QT_QPA_PLATFORM=offscreen \
    PULSE_SERVER=unix:/nonexistent "$HOST" --scratch --loopback-test --write-pairing-code "$WORK/code" \
    --devices-may everything --log "$WORK/host.log" > "$WORK/host.out" 2>&1 &
HOSTPID=$!
PIDS+=($HOSTPID)
for _ in $(seq 200); do [ -s "$WORK/code" ] && break; sleep 0.1; done
[ -s "$WORK/code" ] || { echo "the host did not start"; cat "$WORK/host.out"; exit 1; }
viewer() {
    HOME="$WORK/viewer-home" QUORVANE_HOME="$WORK/viewer-home" XDG_RUNTIME_DIR="$WORK/viewer-run" \
        QT_QPA_PLATFORM=offscreen PULSE_SERVER=unix:/nonexistent \
        exec "$VIEWER" --scratch --address 127.0.0.1 --log "$WORK/viewer.log" "$@" >> "$WORK/viewer.out" 2>&1
}
(viewer --pair "$(cat "$WORK/code")") || { echo "pairing failed"; tail "$WORK/viewer.log"; exit 1; }

# Each timed copy starts with the files made before it written out: gigabytes left dirty by the step before
# make the kernel hold up whichever writer comes next (ours and scp alike), and that measures the step before.
settle() { sync; }

# To the host: from the moment the test file is made until its final name appears whole.
settle
before=$(hwm $HOSTPID)
viewer --send-test-file "$MIB" &
VIEWERPID=$!
PIDS+=($VIEWERPID)
waitline "$WORK/viewer.log" "send-test-file: made" 120 || { echo "no test file"; exit 1; }
t0=$(now)
waitfor "$WORK/host-home/Downloads/Quorvane/quorvane-test-${MIB}MB.bin" "$BYTES" 600 || { echo "send failed"; tail "$WORK/host.log"; exit 1; }
t1=$(now)
after=$(hwm $HOSTPID)
kill $VIEWERPID; wait $VIEWERPID 2>/dev/null
SEND=$(rate "$BYTES" "$t0" "$t1")

# From the host: from its folder's listing until the fetched file has its final name.
settle
viewer --get-test-file "$WORK/host-home/Documents/big.bin" &
VIEWERPID=$!
PIDS+=($VIEWERPID)
waitline "$WORK/viewer.log" "get-test-file: 1 things in" 60 || { echo "no listing"; tail "$WORK/viewer.log"; exit 1; }
t0=$(now)
viewerBefore=$(hwm $VIEWERPID)
waitfor "$WORK/viewer-home/Downloads/Quorvane/big.bin" "$BYTES" 600 || { echo "fetch failed"; tail "$WORK/viewer.log"; exit 1; }
t1=$(now)
viewerAfter=$(hwm $VIEWERPID)
kill $VIEWERPID; wait $VIEWERPID 2>/dev/null
GET=$(rate "$BYTES" "$t0" "$t1")
cmp -s "$WORK/host-home/Documents/big.bin" "$WORK/viewer-home/Downloads/Quorvane/big.bin" || echo "the fetched file differs!"

# Many small files to the host: from the viewer's start with them on its command line until the last one has
# its final name on the host (the 4 KiB pieces of one random stream, each checked afterwards).
MANY=""
if [ "$FILES" -gt 0 ]; then
    mkdir -p "$WORK/many"
    head -c $((FILES * 4096)) /dev/urandom | split -b 4096 -a 6 -d - "$WORK/many/small-"
    INTO="$WORK/host-home/Downloads/Quorvane"
    arrived() { find "$INTO" -maxdepth 1 -name 'small-*' 2>/dev/null | wc -l; }
    t0=$(now)
    viewer "$WORK"/many/small-* &
    VIEWERPID=$!
    PIDS+=($VIEWERPID)
    # The viewer sends them in their order on its command line: the first name tells when the first came,
    # and the folder is counted only once the last name is there (a count of ten thousand names every few
    # milliseconds would take the cores the programs are measured on).
    FIRSTNAME=small-000000
    LASTNAME=$(printf 'small-%06d' $((FILES - 1)))
    deadline=$((SECONDS + 600))
    first=""
    while :; do
        [ -z "$first" ] && [ -e "$INTO/$FIRSTNAME" ] && first=$(now)
        if [ -e "$INTO/$LASTNAME" ]; then
            [ -z "$first" ] && first=$(now)
            [ "$(arrived)" -ge "$FILES" ] && break
        fi
        [ "$SECONDS" -gt "$deadline" ] && { echo "the small files did not all arrive ($(arrived) of $FILES)"; tail "$WORK/viewer.log"; exit 1; }
        nap
    done
    t1=$(now)
    kill $VIEWERPID; wait $VIEWERPID 2>/dev/null
    (cd "$WORK/many" && sha256sum small-*) > "$WORK/many.sums"
    (cd "$INTO" && sha256sum --quiet -c "$WORK/many.sums") > /dev/null 2>&1 || echo "some small files differ!"
    MANY=$(awk -v n="$FILES" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.0f", n / (t1 - t0) }')
    MANYFIRST=$(awk -v t0="$t0" -v t1="$first" 'BEGIN { printf "%.2f", t1 - t0 }')
    MANYREST=$(awk -v n="$FILES" -v t0="$first" -v t1="$t1" 'BEGIN { printf "%.0f", (n - 1) / (t1 - t0) }')
fi

# The module's sealing on one core.
SEAL=""
if [ -x "$HERE/bench-sealing" ]; then
    # One core of those this script may use (the last), never one outside them.
    SEALCORE=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
    # The installed benchmark library prints its coloured table whatever is asked for: read the SealOurs row
    # (bytes per second in binary units, "688.7M/s").
    SEAL=$(taskset -c "$SEALCORE" "$HERE/bench-sealing" --benchmark_filter='^SealOurs$' --benchmark_min_time=0.5 \
        --benchmark_color=false 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | awk '$1 == "SealOurs" { v = $NF; sub("/s$", "", v); u = substr(v, length(v));
            n = substr(v, 1, length(v) - 1); f = (u == "G") ? 1024 : (u == "M") ? 1 : (u == "k") ? 1 / 1024 : 0;
            if (f == 0) { n = v; f = 1 / 1048576 } printf "%.1f", n * f; exit }')
fi

echo "files over loopback, $MIB MiB, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  to the host:    $SEND MiB/s"
echo "  from the host:  $GET MiB/s"
echo "  host memory high-water while receiving: $(( (after - before) / 1024 )) MiB more"
echo "  viewer memory high-water while fetching: $(( (viewerAfter - viewerBefore) / 1024 )) MiB more"
if [ -n "$MANY" ]; then
    echo "  $FILES files of 4 KiB to the host: $MANY files/s (goal 2000), the first after ${MANYFIRST} s, then $MANYREST files/s"
fi
if [ -n "$SEAL" ]; then
    echo "  sealing (1200-byte datagrams, one core): $SEAL MiB/s; ratios $(awk -v a="$SEND" -v b="$GET" -v s="$SEAL" 'BEGIN { printf "%.2f / %.2f", a / s, b / s }')"
else
    echo "  sealing: bench-sealing is not built"
fi

if [ "$SCP" = 1 ]; then
    SSHD=$(command -v sshd || echo /usr/sbin/sshd)
    [ -x "$SSHD" ] || { echo "  scp: no sshd here (openssh-server)"; SCP=0; }
fi
UP=""
DOWN=""
if [ "$SCP" = 1 ]; then
    mkdir -p "$WORK/ssh" && chmod 700 "$WORK/ssh"
    ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/user_key"
    cp "$WORK/ssh/user_key.pub" "$WORK/ssh/authorized_keys"
    PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat > "$WORK/ssh/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $WORK/ssh/host_key
AuthorizedKeysFile $WORK/ssh/authorized_keys
PasswordAuthentication no
StrictModes no
UsePAM no
PidFile $WORK/ssh/sshd.pid
Subsystem sftp internal-sftp
CONF
    mkdir -p /run/sshd
    "$SSHD" -D -e -f "$WORK/ssh/sshd_config" > "$WORK/ssh/sshd.log" 2>&1 &
    PIDS+=($!)
    sleep 1
    SSHOPTS=(-q -P "$PORT" -i "$WORK/ssh/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null)
    mkdir -p "$WORK/scp"
    settle
    t0=$(now); scp "${SSHOPTS[@]}" "$WORK/host-home/Documents/big.bin" "$(id -un)@127.0.0.1:$WORK/scp/up.bin" || { echo "  scp failed:"; tail -5 "$WORK/ssh/sshd.log"; exit 1; }; t1=$(now)
    UP=$(rate "$BYTES" "$t0" "$t1")
    settle
    t0=$(now); scp "${SSHOPTS[@]}" "$(id -un)@127.0.0.1:$WORK/scp/up.bin" "$WORK/scp/down.bin" || { echo "  scp failed"; exit 1; }; t1=$(now)
    DOWN=$(rate "$BYTES" "$t0" "$t1")
    echo "  scp up: $UP MiB/s, down: $DOWN MiB/s; ours over scp $(awk -v a="$SEND" -v b="$GET" -v u="$UP" -v d="$DOWN" 'BEGIN { printf "%.2f / %.2f", a / u, b / d }')"
fi

# The same figures as one row (MiB/s; "-" where a part did not run), for a table of runs.
echo "  row: load | sealing | ours up / down | scp up / down | ours over sealing | ours over scp"
awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v s="${SEAL:-}" -v a="$SEND" -v b="$GET" -v u="${UP:-}" -v d="${DOWN:-}" 'BEGIN {
    printf "  row: %s | %s | %s / %s | %s / %s | %s | %s\n", l, (s == "" ? "-" : s), a, b,
        (u == "" ? "-" : u), (d == "" ? "-" : d),
        (s == "" ? "-" : sprintf("%.2f / %.2f", a / s, b / s)),
        (u == "" || d == "" ? "-" : sprintf("%.2f / %.2f", a / u, b / d)) }'
