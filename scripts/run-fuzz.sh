#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each, starting from the
# seed corpus in tests/fuzz/corpus/<target>/ (new inputs go to <build>/corpus/<target>/,
# the seeds stay as they are). Fails when any target found a crash, a leak or a hang;
# the input that did it is in <build>/artifacts/<target>/.
#   scripts/run-fuzz.sh build-fuzz 60
set -uo pipefail
build=${1:?build folder}
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[[ -x $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
failed=()
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin")
  work="$build/corpus/$name" artifacts="$build/artifacts/$name/" log="$build/fuzz-$name.log"
  mkdir -p "$work" "$artifacts"
  # The transport's limits lie beyond libFuzzer's default 4 KiB inputs.
  extra=()
  case $name in http_request_fuzz | http_head_fields_fuzz | websocket_frames_fuzz) extra=(-max_len=262144) ;; esac
  echo "fuzz: $name for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       "${extra[@]}" -artifact_prefix="$artifacts" "$work" "$here/tests/fuzz/corpus/$name" \
       >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/  /"
  else
    echo "fuzz: $name FAILED (log: $log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 | sed "s/^/  /"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}"
  exit 1
fi
echo "fuzz: no target found a fault"
