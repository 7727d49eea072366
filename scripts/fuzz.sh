#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for the given number of seconds.
#   scripts/fuzz.sh <fuzz build dir> <seconds>
# Each target starts from its seed corpus fuzz/corpus/<name>/ and keeps what
# it finds in <dir>/corpus-work/<name>/; crash files go to
# <dir>/artifacts/<name>/ and the whole output to <dir>/logs/<name>.log, of
# which only the summary is shown. A crash ends that target only: the others
# still run, and the script fails at the end naming the ones that crashed.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$1
seconds=$2

mapfile -t targets < <(find "$dir/fuzz" -maxdepth 1 -name '*_fuzz' -type f -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets under $dir/fuzz" >&2
  exit 1
fi

failed=()
n=0
for f in "${targets[@]}"; do
  n=$((n + 1))
  name=$(basename "$f" _fuzz)
  work=$dir/corpus-work/$name
  crashes=$dir/artifacts/$name
  log=$dir/logs/$name.log
  mkdir -p "$work" "$crashes" "$dir/logs"
  echo "$n/${#targets[@]} $name ($seconds s)"
  if "$f" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log"
  else
    failed+=("$name")
    echo "-- $name failed; the end of $log:"
    tail -n 40 "$log"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: crashes in: ${failed[*]} (crash files under $dir/artifacts/)"
  exit 1
fi
