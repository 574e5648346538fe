#!/usr/bin/env bash
# Whole processes against whole processes: 256 MiB over loopback with the
# ngtcp2 example programs Debian ships (gtlsserver/gtlsclient, HTTP/3 on the
# same ngtcp2 and GnuTLS, 1200-byte packets) and with our own pair
# (bench_quic_peer serve/fetch, a pinned channel). Each client run is timed
# from start to exit (handshake and transfer included); the runs alternate,
# and the ratio is the median over the pairs. CPU time per MiB is given for
# each client and each server (the servers' from /proc around each run).
#
# Usage: bench/quic_compare.sh <build dir> [pairs]
set -euo pipefail
build=${1:?build directory with bench_quic_peer}
pairs=${2:-5}
peer="$build/bench_quic_peer"
size=268435456
[ -x "$peer" ] || { echo "$peer not built" >&2; exit 1; }
command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null || {
  echo "gtlsserver/gtlsclient not installed (packages ngtcp2-server, ngtcp2-client)" >&2
  exit 1
}

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"  # holds both sides' private keys
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/support/whole_process.sh"

mkdir "$dir/htdocs" "$dir/dl" "$dir/ours"
head -c "$size" /dev/zero >"$dir/htdocs/file"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
ref_port=$((20000 + $$ % 20000))
our_port=$((ref_port + 1))
gtlsserver -q -d "$dir/htdocs" --max-udp-payload-size=1200 --no-pmtud \
  127.0.0.1 "$ref_port" "$dir/key.pem" "$dir/cert.pem" >/dev/null 2>&1 &
ref_pid=$!
pids+=("$ref_pid")
"$peer" serve "$dir/ours" "$our_port" >/dev/null 2>"$dir/serve.err" &
our_pid=$!
pids+=("$our_pid")
await_ready "$dir/ours/ready" "$dir/serve.err" "bench_quic_peer serve"
sleep 0.3

ref_client() {
  rm -f "$dir/dl/file"
  gtlsclient -q --max-udp-payload-size=1200 --no-pmtud --exit-on-all-streams-close \
    --download="$dir/dl" 127.0.0.1 "$ref_port" "https://127.0.0.1:$ref_port/file"
  [ "$(stat -c %s "$dir/dl/file" 2>/dev/null || echo 0)" -eq "$size" ]
}
our_client() { "$peer" fetch "$dir/ours" "$our_port" "$size"; }

: >"$dir/pairs"
for i in $(seq "$pairs"); do
  # Alternate which goes first, so neither always runs on a warmer machine.
  if [ $((i % 2)) -eq 1 ]; then
    r=$(run "$ref_pid" ref_client); o=$(run "$our_pid" our_client)
  else
    o=$(run "$our_pid" our_client); r=$(run "$ref_pid" ref_client)
  fi
  echo "$r $o" >>"$dir/pairs"
  echo "pair $i: example $r | tarvo $o (wall s, client CPU s, server CPU s)"
done

col() { awk -v c="$1" '{ print $c }' "$dir/pairs" | median; }
mib=$((size >> 20))
ref_wall=$(col 1); our_wall=$(col 4)
ratio=$(awk '{ print $4 / $1 }' "$dir/pairs" | median)
per_mib() { echo "scale=3; 1000 * $1 / $mib" | bc; }
echo "example programs: median ${ref_wall} s for $mib MiB ($(echo "scale=1; $mib / $ref_wall" | bc) MiB/s);" \
  "CPU ms/MiB client $(per_mib "$(col 2)"), server $(per_mib "$(col 3)")"
echo "tarvo peer:       median ${our_wall} s for $mib MiB ($(echo "scale=1; $mib / $our_wall" | bc) MiB/s);" \
  "CPU ms/MiB client $(per_mib "$(col 5)"), server $(per_mib "$(col 6)")"
echo "ratio (tarvo / example wall time, median of $pairs pairs): $ratio"
