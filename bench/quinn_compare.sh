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
# Each fetch has FETCH_LIMIT seconds (default 300); one that has not ended
# by then is reported as a hang and left out of the medians.
#
# Usage: bench/quinn_compare.sh <build dir> [rounds]
set -euo pipefail
build=${1:?build directory with bench_quic_peer}
rounds=${2:-5}
fetch_limit=${FETCH_LIMIT:-300}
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
    qq) timeout "$fetch_limit" "$quinn" fetch "$dir/quinn" "$quinn_port" "$size" ;;
    tt) timeout "$fetch_limit" "$peer" fetch "$dir/ours" "$our_port" "$size" ;;
    qt) timeout "$fetch_limit" "$quinn" fetch "$dir/quinn" "$our_port" "$size" ;;
    tq) timeout "$fetch_limit" "$peer" fetch "$dir/ours" "$quinn_port" "$size" ;;
  esac
}
# A count as read, or "-" when it is not a number (a line that never came).
count() { [[ ${1:-} =~ ^[0-9]+$ ]] && echo "$1" || echo -; }
ended() { grep -c '^connection ended' "$dir/quinn.err" || true; }

# Per pairing one line a round: wall s, client CPU s, server CPU s, datagrams
# the client received, sent, ACK frames it sent ("-" when not counted, all
# "-" when the fetch hung).
declare -A hangs=([qq]=0 [tt]=0 [qt]=0 [tq]=0)
for n in "${names[@]}"; do : >"$dir/$n"; done
for i in $(seq "$rounds"); do
  line="round $i:"
  for k in 0 1 2 3; do
    n=${names[$(((i + k) % 4))]}
    seen=$(ended)
    status=0
    r=$(run "${server_pid[$n]}" client "$n" 2>"$dir/run.err") || status=$?
    if [ "$status" -ne 0 ]; then
      if [ "$status" -eq 124 ]; then
        hangs[$n]=$((hangs[$n] + 1))
        echo "- - - - - -" >>"$dir/$n"  # the round's row, so rows stay rounds
        line="$line $n HANG (no end within $fetch_limit s)"
        continue
      fi
      cat "$dir/run.err" >&2
      exit 1
    fi
    # "datagrams received R sent S[, ACK frames received X sent A]"
    got=- sent=- acks=-
    read -r got sent acks < <(sed -E 's/datagrams received ([0-9]+) sent ([0-9]+)(, ACK frames received [0-9]+ sent ([0-9]+))?/\1 \2 \4/' "$dir/out") || true
    if [ "$n" = tq ]; then
      # The quinn server's line for this connection: the ACK frames it received.
      for _ in $(seq 50); do [ "$(ended)" -gt "$seen" ] && break; sleep 0.05; done
      acks=$( (grep '^connection ended' "$dir/quinn.err" || true) | tail -1 | sed -E 's/.*ACK frames received ([0-9]+).*/\1/')
    fi
    echo "$r $(count "$got") $(count "$sent") $(count "$acks")" >>"$dir/$n"
    line="$line $n $(echo "$r" | awk '{ printf "%.3f", $1 }') s"
  done
  echo "$line"
done

mib=$((size >> 20))
# The median of column <c> of <pairing>'s rounds that have it, or "-".
col() {
  local m
  m=$(awk -v c="$2" '$c != "-" { print $c }' "$dir/$1" | median)
  echo "${m:--}"
}
per_mib() { [ "$1" = - ] && echo - || echo "scale=2; 1000 * $1 / $mib" | bc; }
# Median over the rounds both finished of <pairing>'s wall time / <reference>'s.
ratio() {
  local m
  m=$(paste -d' ' "$dir/$1" "$dir/$2" | awk '$1 != "-" && $7 != "-" { print $1 / $7 }' | median)
  echo "${m:--}"
}
# The median of column <a> / column <b> over the rounds that have both, or "-".
rate() {
  local m
  m=$(awk -v a="$2" -v b="$3" '$a != "-" && $b != "-" && $b > 0 { print $a / $b }' "$dir/$1" | median)
  [ -n "$m" ] && printf '%.4f' "$m" || echo -
}
num() { [ "$2" = - ] && printf "%${1}s" - || printf "%${1}.3f" "$2"; }
printf '%-16s %8s %7s %22s %9s %9s %20s %6s\n' "client -> server" "median s" "MiB/s" "CPU ms/MiB cli / srv" "/ q<->q" "/ t<->t" "recv: sent/dg ACK/dg" "hangs"
for n in "${names[@]}"; do
  w=$(col "$n" 1)
  speed=-
  [ "$w" = - ] || speed=$(echo "scale=1; $mib / $w" | bc)
  printf '%-16s %s %7s %11s / %-8s %s %s %9s %10s %6s\n' "${label[$n]}" "$(num 8 "$w")" "$speed" \
    "$(per_mib "$(col "$n" 2)")" "$(per_mib "$(col "$n" 3)")" \
    "$(num 9 "$(ratio "$n" qq)")" "$(num 9 "$(ratio "$n" tt)")" \
    "$(rate "$n" 5 4)" "$(rate "$n" 6 4)" "${hangs[$n]}"
done
echo "($rounds rounds of $mib MiB; ratios are medians of the per-round ratios of wall time;"
echo " recv: datagrams the client sent and ACK frames it sent, per datagram it received;"
echo " hangs: fetches that had not ended after $fetch_limit s)"
total_hangs=$((hangs[qq] + hangs[tt] + hangs[qt] + hangs[tq]))
[ "$total_hangs" -eq 0 ] || { echo "quinn_compare.sh: $total_hangs fetches hung" >&2; exit 1; }
