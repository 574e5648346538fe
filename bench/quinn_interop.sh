#!/usr/bin/env bash
# Our QUIC engine (bench_quic_peer serve) against a client on another stack
# (bench/quinn-peer: quinn and rustls, built offline from Debian's crate
# packages), over loopback: pins both ways, stateless reset after a restart,
# version negotiation, a lost close repeated, acknowledgement frequency, and
# either side stopping its reading half while the other direction goes on;
# our client against a restarted quinn server, and our client downloading
# from a quinn server through a path that loses and holds packets.
# Prints PASS or FAIL per check; exits non-zero when any failed.
#
# Usage: bench/quinn_interop.sh <build dir>
set -uo pipefail
build=${1:?build directory with bench_quic_peer}
peer="$build/bench_quic_peer"
[ -x "$peer" ] || { echo "$peer not built" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"  # holds private keys
}
trap cleanup EXIT INT TERM
. "$(dirname "$0")/support/whole_process.sh"
quinn=$(build_quinn_peer) || exit 1

failed=0
report() {  # <check> <status of the check> <its output>
  if [ "$2" -eq 0 ]; then echo "PASS  $1: $3"; else echo "FAIL  $1: $3"; failed=1; fi
}
# Runs a quinn-peer check; its last line of output or errors.
check() {  # <name> <quinn-peer arguments…>
  local name=$1 out status
  shift
  out=$(timeout 60 "$quinn" "$@" 2>&1)
  status=$?
  report "$name" "$status" "$(echo "$out" | tail -1)"
}

port=$((20000 + $$ % 20000))
quinn_port=$((port + 1))
serve() {  # <dir>: starts bench_quic_peer serve on $port, sets $server
  rm -f "$1/ready"
  "$peer" serve "$1" "$port" >/dev/null 2>>"$dir/serve.err" &
  server=$!
  pids+=("$server")
  await_ready "$1/ready" "$dir/serve.err" "bench_quic_peer serve"
}

# A second pair of identities, then the Server for the checks.
mkdir "$dir/ids" "$dir/other"
serve "$dir/other"; kill "$server"; wait "$server" 2>/dev/null
serve "$dir/ids"

# Pins: a client certificate the Server does not know, a Server certificate
# the client did not pin.
mkdir -p "$dir/unpaired" "$dir/unpinned"
cp -r "$dir/ids/s" "$dir/unpaired/"; cp -r "$dir/other/c" "$dir/unpaired/"
cp -r "$dir/other/s" "$dir/unpinned/"; cp -r "$dir/ids/c" "$dir/unpinned/"
out=$(timeout 30 "$quinn" fetch "$dir/unpaired" "$port" 1 2>&1)
[ $? -eq 1 ]; report "pins: an unpaired client certificate is refused" $? "$(echo "$out" | tail -1)"
out=$(timeout 30 "$quinn" fetch "$dir/unpinned" "$port" 1 2>&1)
[ $? -eq 1 ]; report "pins: a server certificate other than the pinned one is refused" $? "$(echo "$out" | tail -1)"
check "pins: both pinned, 1 MiB download" fetch "$dir/ids" "$port" 1048576

# 1: the Server restarts on the same port; the client's next packet gets a stateless reset.
rm -f "$dir/restarted"
timeout 60 "$quinn" reset "$dir/ids" "$port" "$dir/restarted" >"$dir/reset.out" 2>&1 &
client=$!
for _ in $(seq 200); do grep -q connected "$dir/reset.out" && break; sleep 0.05; done
kill -9 "$server"; wait "$server" 2>/dev/null
serve "$dir/ids"
touch "$dir/restarted"
wait "$client"
report "1 stateless reset after a restart on the same port" $? "$(tail -1 "$dir/reset.out")"

# 1, the other way: a quinn server (its reset key derived from its identity)
# restarts; our client must take its stateless reset as the end.
mkdir "$dir/quinn"; cp -r "$dir/ids/s" "$dir/ids/c" "$dir/quinn/"
quinn_serve() {  # sets $quinn_server
  rm -f "$dir/quinn/ready"
  "$quinn" serve "$dir/quinn" "$quinn_port" >/dev/null 2>>"$dir/quinn.err" &
  quinn_server=$!
  pids+=("$quinn_server")
  await_ready "$dir/quinn/ready" "$dir/quinn.err" "quinn-peer serve"
}
quinn_serve
rm -f "$dir/restarted"
timeout 60 "$peer" reset "$dir/ids" "$quinn_port" "$dir/restarted" >"$dir/reset.out" 2>&1 &
client=$!
for _ in $(seq 200); do grep -q connected "$dir/reset.out" && break; sleep 0.05; done
kill -9 "$quinn_server"; wait "$quinn_server" 2>/dev/null
quinn_serve
touch "$dir/restarted"
wait "$client"
report "1 our client takes a restarted quinn server's stateless reset" $? "$(tail -1 "$dir/reset.out")"

# 2: an Initial of a version we do not speak.
check "2 version negotiation for draft 29" version "$port"

# 3: the Server closes while a relay drops its packets; the client's next
# packet is answered with the close again.
check "3 a lost close is repeated" close "$dir/ids" "$port" 7

# 5: either end drops a stream's reading half; the other direction goes on.
check "5 the Server stops reading, its 64 MiB still arrive" stopped "$dir/ids" "$port" 67108864
check "5 the client stops reading, its 64 MiB still arrive" stopping "$dir/ids" "$port" 67108864

# 4: the tarvo receiver's ACKs per datagram, counted by a quinn server.
# (The quinn server of check 1 is still running.)
: >"$dir/quinn.err"
if out=$(timeout 60 "$peer" fetch "$dir/ids" "$quinn_port" 67108864 2>&1); then
  for _ in $(seq 100); do grep -q '^connection ended' "$dir/quinn.err" && break; sleep 0.05; done
  line=$(grep '^connection ended' "$dir/quinn.err" | tail -1)
  sent=$(echo "$line" | sed -E 's/.*datagrams received [0-9]+ sent ([0-9]+).*/\1/')
  acks=$(echo "$line" | sed -E 's/.*ACK frames received ([0-9]+).*/\1/')
  rate=$(echo "scale=4; $acks / $sent" | bc)
  # One acknowledgement a read, whose datagrams the sender coalesced: far
  # below every second packet (0.5).
  [ "$acks" -gt 0 ] && [ "$(echo "$rate <= 0.1" | bc)" -eq 1 ]
  report "4 acknowledgement frequency of a tarvo receiver (64 MiB)" $? \
    "$acks ACK frames for $sent datagrams ($rate per datagram; every second packet would be 0.5)"
else
  report "4 acknowledgement frequency of a tarvo receiver (64 MiB)" 1 "$(echo "$out" | tail -1)"
fi

# 6: our client downloads 32 MiB from the quinn server through the path that
# once stalled such a download for good: 30 % of the client's datagrams lost
# between 2 and 10 MB, the server's held for 100 ms at 16 MB and let go at
# once, then the client's all lost for 300 ms. 20 runs, each within 10 s.
relay_port=$((port + 2))
mkdir "$dir/relay"
hung=0 slowest=0
for run in $(seq 20); do
  rm -f "$dir/relay/ready"
  "$peer" relay "$dir/relay" "$relay_port" "$quinn_port" 2>>"$dir/relay.err" &
  relay=$!
  pids+=("$relay")
  await_ready "$dir/relay/ready" "$dir/relay.err" "bench_quic_peer relay"
  start=$(date +%s.%N)
  timeout 10 "$peer" fetch "$dir/ids" "$relay_port" 33554432 >/dev/null 2>>"$dir/relay-fetch.err" \
    || hung=$((hung + 1))
  took=$(echo "$(date +%s.%N) - $start" | bc)
  [ "$(echo "$took > $slowest" | bc)" -eq 0 ] || slowest=$took
  kill "$relay"; wait "$relay" 2>/dev/null
done
[ "$hung" -eq 0 ]
report "6 32 MiB from a quinn server through loss, a held burst and silence, 20 runs" $? \
  "$hung of 20 did not end within 10 s; the slowest took $(printf '%.2f' "$slowest") s"

exit "$failed"
