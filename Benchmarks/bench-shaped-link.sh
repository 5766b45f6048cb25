#!/bin/bash
# The slow-link benchmark: ours and the stock pipeline a user would put together, through one real shaped
# link, cell by cell (every scene at every rate and delay, the two systems one after the other in each cell).
#
# The link, between two network namespaces of their own:
#   host ns   PREFIX-host: veth PREFIX-h (10.79.0.1), whose counters say what the host side sent
#   viewer ns PREFIX-viewer: the veth's other end PREFIX-v and the tap PREFIX-ta in a bridge; vde_switch on
#             that tap, wirefilter (the delay, half the round trip each way) to a second vde_switch on the tap
#             PREFIX-tb, which holds the viewer's address 10.79.0.2. The rate is shaped in the kernel with
#             tbf on PREFIX-ta (towards the viewer) and on PREFIX-tb (back to the host), its queue 100 ms
#             long; this kernel has no netem, so the delay comes from wirefilter.
# Every cell runs Benchmarks' bench-shaped-link in the host namespace (see Benchmarks/ShapedLink.cpp for
# what it measures), pinned to the cores given, and its line goes to the results file with the machine's
# load before and after.
#
#   sudo build/Benchmarks/bench-shaped-link.sh [--prefix NAME] [--cores 8-13] [--rates "2 5 10 20"]
#        [--rtts "20 80"] [--scenes "still tick terminal scroll"] [--systems "ours stock"] [--seconds 14]
#        [--size 1878x1056 (the stock pipeline's; ours is the host's for a 1280x720 viewport, as big)]
#        [--out FILE] [--shots FOLDER (the host's picture and the viewer's, once still)]
#
# Needs root, tc with tbf, and as benchmark-only peers `apt-get install vde2 xterm ffmpeg iputils-ping`
# (vde_switch and wirefilter are in vde2); the namespaces are deleted at the end (and at the start, if an
# earlier run left them).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
prefix=qvlink
cores=""
rates="2 5 10 20"
rtts="20 80"
scenes="still tick terminal scroll"
systems="ours stock"
seconds=14
size=1878x1056
out="shaped-link-results.txt"
shots=""
while [ $# -gt 0 ]; do
    case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --cores) cores="$2"; shift 2 ;;
    --rates) rates="$2"; shift 2 ;;
    --rtts) rtts="$2"; shift 2 ;;
    --scenes) scenes="$2"; shift 2 ;;
    --systems) systems="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --shots) shots="$2"; shift 2 ;;
    *) echo "bench-shaped-link.sh: unknown switch $1"; exit 2 ;;
    esac
done
for tool in tc ip vde_switch wirefilter xterm ffmpeg ping; do
    command -v "$tool" >/dev/null || { echo "bench-shaped-link.sh: $tool is missing (apt-get install vde2 xterm ffmpeg iputils-ping)"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "bench-shaped-link.sh: network namespaces need root"; exit 1; }

H="$prefix-host"
V="$prefix-viewer"
run="$(mktemp -d)"

# The switches and the filter run as daemons; each is ended by the id its pidfile gives.
stop_daemon() {
    [ -f "$1" ] && kill "$(cat "$1")" 2>/dev/null
    rm -f "$1"
}
teardown() {
    stop_daemon "$run/wirefilter.pid"
    stop_daemon "$run/switch-a.pid"
    stop_daemon "$run/switch-b.pid"
    ip netns del "$H" 2>/dev/null
    ip netns del "$V" 2>/dev/null
}
trap 'teardown; rm -rf "$run"' EXIT

# The delay: wirefilter between the two switches, half the round trip each way.
start_delay() {
    stop_daemon "$run/wirefilter.pid"
    sleep 0.3
    wirefilter -v "$run/sa:$run/sb" -d "$(($1 / 2))" --daemon --pidfile "$run/wirefilter.pid"
    sleep 0.5
}

shape() {
    local mbit="$1" dev
    # A queue of 100 ms at the rate; a bucket of 8 ms of it (at least two full frames).
    local burst=$((mbit * 1000 * 8 / 8))
    [ "$burst" -lt 3100 ] && burst=3100
    for dev in "$prefix-ta" "$prefix-tb"; do
        ip netns exec "$V" tc qdisc replace dev "$dev" root tbf rate "${mbit}mbit" burst "$burst" latency 100ms
    done
}

teardown
ip netns add "$H" && ip netns add "$V" || exit 1
ip link add "$prefix-h" netns "$H" type veth peer name "$prefix-v" netns "$V"
ip -n "$H" link set lo up
ip -n "$V" link set lo up
ip -n "$H" addr add 10.79.0.1/24 dev "$prefix-h"
ip -n "$H" link set "$prefix-h" up
ip -n "$V" link set "$prefix-v" up
ip netns exec "$V" ip tuntap add dev "$prefix-ta" mode tap
ip netns exec "$V" ip tuntap add dev "$prefix-tb" mode tap
ip -n "$V" link add "$prefix-br" type bridge
ip -n "$V" link set "$prefix-v" master "$prefix-br"
ip -n "$V" link set "$prefix-ta" master "$prefix-br"
for dev in "$prefix-br" "$prefix-ta" "$prefix-tb"; do ip -n "$V" link set "$dev" up; done
ip -n "$V" addr add 10.79.0.2/24 dev "$prefix-tb"
# Only the tap that holds the viewer's address answers for it: the bridge would otherwise answer too, and
# the host's packets would reach the viewer by the bridge, past the delay and the shaper.
ip netns exec "$V" sysctl -qw net.ipv4.conf.all.arp_ignore=1
ip netns exec "$V" vde_switch -t "$prefix-ta" -s "$run/sa" --hub -d -p "$run/switch-a.pid"
ip netns exec "$V" vde_switch -t "$prefix-tb" -s "$run/sb" --hub -d -p "$run/switch-b.pid"
sleep 1

pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")
echo "# bench-shaped-link $(date -Is) on $(nproc) cores, pinned to ${cores:-none}, picture $size, $seconds s a cell" | tee -a "$out"
for rtt in $rtts; do
    start_delay "$rtt"
    for mbit in $rates; do
        shape "$mbit"
        sleep 0.5
        measured=$(ip netns exec "$H" ping -c 5 -i 0.2 -q 10.79.0.2 | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
        if [ -z "$measured" ] || awk -v m="$measured" -v r="$rtt" 'BEGIN { exit !(m < r * 0.8) }'; then
            echo "bench-shaped-link.sh: the round trip is ${measured:-not measured} ms where $rtt were set: the link is not as built"
            exit 1
        fi
        for scene in $scenes; do
            for system in $systems; do
                shot=()
                [ -n "$shots" ] && mkdir -p "$shots" && shot=(--shot "$shots/$system-$scene-$mbit-$rtt")
                cell() {
                    ip netns exec "$H" "${pin[@]}" "$here/bench-shaped-link" --system "$system" --scene "$scene" \
                        --rate "$mbit" --rtt "${measured:-$rtt}" --seconds "$seconds" --size "$size" \
                        --viewer-ns "$V" --host-ip 10.79.0.1 --viewer-ip 10.79.0.2 --wire-dev "$prefix-h" \
                        --shaped-dev "$prefix-ta" --out "$out" "${shot[@]}"
                }
                # A cell whose programs did not come as far as measuring (its reason printed above) runs
                # once more, and says so.
                cell || { echo "$system $scene $mbit Mbit/s rtt $rtt: the cell did not run; once more" | tee -a "$out"
                    cell || echo "$system $scene $mbit Mbit/s rtt $rtt: the cell did not run" | tee -a "$out"; }
            done
        done
    done
done
