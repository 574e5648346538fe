#!/usr/bin/env bash
# Whole processes on two QUIC stacks: 256 MiB over loopback between our pair
# (bench_quic_peer serve/fetch) and bench/quinn-peer (quinn and rustls, built
# offline from Debian's crate packages), in all four pairings of client and
# server, with the same identities, pins and 1200-byte datagrams. Each client
# run is timed from start to exit; each round runs the four in a rotated
# order, and the ratios are medians over the rounds of each pairing's time
# against quinn↔quinn and against tarvo↔tarvo in the same round.
#
# The receiver's acknowledgements per datagram it received: a quinn client
# counts its ACK frames; for a tarvo client the datagrams it sent per datagram
# received (nearly all of them ACK-only), and against the quinn server also
# the ACK frames that server received.
#
# Usage: bench/quinn_compare.sh <build dir> [rounds]
set -euo pipefail
build=${1:?build directory with bench_quic_peer}
rounds=${2:-5}
peer="$build/bench_quic_peer"
size=268435456
[ -x "$peer" ] || { echo "$peer not built" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"  # holds both sides' private keys
}
trap cleanup EXIT INT TERM
trap 'echo "quinn_compare.sh: failed at line $LINENO" >&2' ERR
. "$(dirname "$0")/support/whole_process.sh"
quinn=$(build_quinn_peer)

our_port=$((20000 + $$ % 20000))
quinn_port=$((our_port + 1))
mkdir "$dir/ours" "$dir/quinn"
"$peer" serve "$dir/ours" "$our_port" >/dev/null 2>"$dir/ours.err" &
our_pid=$!
pids+=("$our_pid")
await_ready "$dir/ours/ready" "$dir/ours.err" "bench_quic_peer serve"
# The same identities on both stacks, so every pairing pins the same certificates.
cp -r "$dir/ours/s" "$dir/ours/c" "$dir/quinn/"
"$quinn" serve "$dir/quinn" "$quinn_port" >/dev/null 2>"$dir/quinn.err" &
quinn_pid=$!
pids+=("$quinn_pid")
await_ready "$dir/quinn/ready" "$dir/quinn.err" "quinn-peer serve"
sleep 0.3

names=(qq tt qt tq)
declare -A label=([qq]="quinn  -> quinn " [tt]="tarvo  -> tarvo " [qt]="quinn  -> tarvo " [tq]="tarvo  -> quinn ")
declare -A server_pid=([qq]=$quinn_pid [tt]=$our_pid [qt]=$our_pid [tq]=$quinn_pid)
client() {  # <pairing>
  case $1 in
    qq) "$quinn" fetch "$dir/quinn" "$quinn_port" "$size" ;;
    tt) "$peer" fetch "$dir/ours" "$our_port" "$size" ;;
    qt) "$quinn" fetch "$dir/quinn" "$our_port" "$size" ;;
    tq) "$peer" fetch "$dir/ours" "$quinn_port" "$size" ;;
  esac
}
ended() { grep -c '^connection ended' "$dir/quinn.err" || true; }

# Per pairing one line a round: wall s, client CPU s, server CPU s, datagrams
# the client received, sent, ACK frames it sent ("-" when not counted).
for n in "${names[@]}"; do : >"$dir/$n"; done
for i in $(seq "$rounds"); do
  line="round $i:"
  for k in 0 1 2 3; do
    n=${names[$(((i + k) % 4))]}
    seen=$(ended)
    r=$(run "${server_pid[$n]}" client "$n")
    # "datagrams received R sent S[, ACK frames received X sent A]"
    read -r got sent acks < <(sed -E 's/datagrams received ([0-9]+) sent ([0-9]+)(, ACK frames received [0-9]+ sent ([0-9]+))?/\1 \2 \4/' "$dir/out") || true
    if [ "$n" = tq ]; then
      # The quinn server's line for this connection: the ACK frames it received.
      for _ in $(seq 50); do [ "$(ended)" -gt "$seen" ] && break; sleep 0.05; done
      acks=$(grep '^connection ended' "$dir/quinn.err" | tail -1 | sed -E 's/.*ACK frames received ([0-9]+).*/\1/')
    fi
    echo "$r $got $sent ${acks:--}" >>"$dir/$n"
    line="$line $n $(echo "$r" | awk '{ printf "%.3f", $1 }') s"
  done
  echo "$line"
done

mib=$((size >> 20))
col() { awk -v c="$2" '{ print $c }' "$dir/$1" | median; }
per_mib() { echo "scale=2; 1000 * $1 / $mib" | bc; }
# Median over the rounds of <pairing>'s wall time / <reference>'s.
ratio() { paste -d' ' "$dir/$1" "$dir/$2" | awk '{ print $1 / $7 }' | median; }
printf '%-16s %8s %7s %22s %9s %9s %20s\n' "client -> server" "median s" "MiB/s" "CPU ms/MiB cli / srv" "/ q<->q" "/ t<->t" "recv: sent/dg ACK/dg"
for n in "${names[@]}"; do
  w=$(col "$n" 1)
  acks=$(awk '{ print $6 }' "$dir/$n" | head -1)
  ack_rate="-"
  [ "$acks" = "-" ] || ack_rate=$(awk '{ print $6 / $4 }' "$dir/$n" | median | xargs printf '%.4f')
  printf '%-16s %8.3f %7s %11s / %-8s %9.3f %9.3f %9.4f %10s\n' "${label[$n]}" "$w" \
    "$(echo "scale=1; $mib / $w" | bc)" "$(per_mib "$(col "$n" 2)")" "$(per_mib "$(col "$n" 3)")" \
    "$(ratio "$n" qq)" "$(ratio "$n" tt)" \
    "$(awk '{ print $5 / $4 }' "$dir/$n" | median)" "$ack_rate"
done
echo "($rounds rounds of $mib MiB; ratios are medians of the per-round ratios of wall time;"
echo " recv: datagrams the client sent and ACK frames it sent, per datagram it received)"
