#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its committed corpus; fails on the first crash,
# sanitizer report, leak, time-out or memory blow-up.
# Usage: fuzz/smoke.sh BIN_DIR [SECONDS_EACH]
set -euo pipefail
bin=$1
secs=${2:-15}
here=$(cd "$(dirname "$0")" && pwd)
# New inputs and reproducers go to a scratch folder, in memory where the machine has it.
scratch=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
work=$(mktemp -d "$scratch/fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Targets that make files of their own make them here, so that a crashed run leaves nothing behind.
export TMPDIR=$work

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
for corpus in "$here"/corpus/*/; do
  name=$(basename "$corpus")
  mkdir -p "$work/$name"
  # New inputs go to the scratch folder; the committed corpus is only read.
  if "$bin/$name" "$work/$name" "$corpus" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$work/" -print_final_stats=1 > "$work/$name.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    echo "fuzz $name: ${runs:-?} runs in ${secs}s, no fault"
  else
    echo "fuzz $name: FAILED"
    # From the first report on: the sanitizer's or the target's own message, its stack, the input.
    sed -n '/ERROR\|runtime error\|invariant broken\|WARNING:/,$p' "$work/$name.log" | head -80 || true
    for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -f "$a" ] || continue
      mkdir -p "$bin/../artifacts"
      keep="$(cd "$bin/../artifacts" && pwd)/$name-$(basename "$a")"
      cp "$a" "$keep"
      echo "reproducer kept as $keep (run: $bin/$name $keep)"
      rm -f "$a"
    done
    failed=1
  fi
done
exit $failed
