#!/bin/sh
# Downloads 256 MiB over loopback with the ngtcp2 example programs Debian ships
# (gtlsserver/gtlsclient, HTTP/3 on the same ngtcp2 and GnuTLS, 1200-byte
# packets) and with our own channel, and prints both rates and their ratio.
#
# Usage: bench/quic_compare.sh <build dir> [runs]
set -eu
build=${1:?build directory with bench_channel_bench}
runs=${2:-3}
bench="$build/bench_channel_bench"
command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null || {
  echo "gtlsserver/gtlsclient not installed (packages ngtcp2-server, ngtcp2-client)" >&2
  exit 1
}

dir=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

mkdir "$dir/htdocs" "$dir/dl"
head -c 268435456 /dev/zero >"$dir/htdocs/file"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
port=$((20000 + $$ % 20000))
gtlsserver -q -d "$dir/htdocs" --max-udp-payload-size=1200 --no-pmtud \
  127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" >/dev/null 2>&1 &
server_pid=$!
sleep 0.5

i=0
while [ "$i" -lt "$runs" ]; do
  rm -f "$dir/dl/file"
  start=$(date +%s.%N)
  gtlsclient -q --max-udp-payload-size=1200 --no-pmtud --exit-on-all-streams-close \
    --download="$dir/dl" 127.0.0.1 "$port" "https://127.0.0.1:$port/file" >/dev/null 2>&1
  end=$(date +%s.%N)
  size=$(stat -c %s "$dir/dl/file" 2>/dev/null || echo 0)
  [ "$size" -eq 268435456 ] || { echo "example download incomplete ($size B)" >&2; exit 1; }
  echo "$end - $start" | bc >>"$dir/times"
  i=$((i + 1))
done
best=$(sort -n "$dir/times" | head -1)
kill "$server_pid" 2>/dev/null || true
server_pid=

ours=$("$bench" --benchmark_filter='OneStreamDownload/256' --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=false 2>/dev/null |
  awk '/OneStreamDownload\/256\/real_time / { if (min == "" || $2 < min) min = $2 } END { print min / 1000 }')

ref_rate=$(echo "scale=1; 256 / $best" | bc)
our_rate=$(echo "scale=1; 256 / $ours" | bc)
ratio=$(echo "scale=2; $best / $ours" | bc)
echo "example programs: 256 MiB in ${best} s (${ref_rate} MiB/s)"
echo "tarvo channel:    256 MiB in ${ours} s (${our_rate} MiB/s)"
echo "ratio (tarvo / example): ${ratio}"
