# Helpers of the whole-process comparisons (bench/quic_compare.sh,
# bench/quinn_compare.sh); sourced. The caller sets $dir, a temporary
# directory of its own.

tick=$(getconf CLK_TCK)
# CPU seconds a running process has used (user + system).
cpu_of() { awk -v t="$tick" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }
# Runs a command, its output in $dir/out; prints "<wall s> <cpu s of its children>".
timed() {
  local start end
  start=$(date +%s.%N)
  local status=0
  "$@" >"$dir/out" 2>"$dir/err" || status=$?
  [ "$status" -eq 0 ] || { cat "$dir/err" >&2; return "$status"; }
  end=$(date +%s.%N)  # date and stat add about a millisecond to the children's time
  # `times` prints the shell's own line, then its children's: user and system.
  # Straight into a file: in a subshell of its own it would count nothing.
  times >"$dir/times"
  local kids
  kids=$(tail -1 "$dir/times" | sed 's/m/ /g; s/s//g' | awk '{ print $1 * 60 + $2 + $3 * 60 + $4 }')
  echo "$(echo "$end - $start" | bc) $kids"
}
# One timed client run; call it in a subshell of its own (`$(run …)`), so
# `times` counts only that client. Prints "<wall s> <client CPU s> <server CPU s>";
# a command that failed ends it with the command's status.
run() {  # <server pid> <command…>
  local server=$1 before after out
  shift
  before=$(cpu_of "$server")
  local status=0
  out=$( timed "$@" ) || status=$?
  [ "$status" -eq 0 ] || { echo "$* failed" >&2; exit "$status"; }
  after=$(cpu_of "$server")
  echo "$out $(echo "$after - $before" | bc)"
}
# The median of the numbers on stdin, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Waits up to 10 s for a file a starting server writes; fails with its errors.
await_ready() {  # <file> <server's stderr file> <name>
  for _ in $(seq 100); do [ -f "$1" ] && return 0; sleep 0.1; done
  cat "$2" >&2
  echo "$3 did not start" >&2
  return 1
}
# Builds bench/quinn-peer offline from Debian's crate packages when needed and
# prints the program's path.
build_quinn_peer() {
  local src cargo
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/quinn-peer"
  # Debian's cargo first: the crate packages are made for its rustc.
  cargo=$(command -v /usr/bin/cargo || command -v cargo) || {
    echo "cargo is not installed: run scripts/setup --bench-peer" >&2
    return 1
  }
  compgen -G "/usr/share/cargo/registry/quinn-0.9.*" >/dev/null || {
    echo "the quinn crate packages are not installed: run scripts/setup --bench-peer" >&2
    return 1
  }
  (cd "$src" && "$cargo" build --release --offline -q) >&2 || {
    echo "bench/quinn-peer did not build ($cargo build --release --offline)" >&2
    return 1
  }
  echo "$src/target/release/quinn-peer"
}
