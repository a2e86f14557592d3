#!/usr/bin/env bash
# Runs every fuzzer, side by side and isolated.
#
#   run.sh DIRECTORY SECONDS
#
# What they learn is kept in DIRECTORY for the next run, and so is any input that fails.
set -euo pipefail
here=$(realpath "$(dirname "$0")")
cd "$1"
seconds=$2

fuzz() {
  local options=(-max_total_time="$seconds" -timeout=20 -max_len=4096)
  [ ! -f "$here/$1.dict" ] || options+=(-dict="$here/$1.dict")
  mkdir -p "corpus_$1"
  if KELO_TIME_LIMIT=$((seconds + 300)) "$here/../../tools/isolate.sh" \
    "./fuzz_$1" "${options[@]}" "corpus_$1" > "$1.log" 2>&1; then
    echo "$1: $(tail -n 1 "$1.log")"
  else
    tail -n 60 "$1.log"
    return 1
  fi
}

runs=()
for name in datagrams rtmp http; do
  fuzz $name &
  runs+=($!)
done
status=0
for run in "${runs[@]}"; do wait "$run" || status=1; done
exit $status
