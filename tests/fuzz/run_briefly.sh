#!/bin/sh
# One harness's short run in the tests: new inputs go to a scratch folder that starts empty,
# never into the committed seeds; a crash leaves its input under <build>/fuzz/artifacts.
# Usage: run_briefly.sh HARNESS SEEDS SCRATCH ARTIFACTS SECONDS
set -eu
harness=$1 seeds=$2 scratch=$3 artifacts=$4 seconds=$5
rm -rf "$scratch"
mkdir -p "$scratch" "$artifacts"
exec "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$(basename "$harness")-" "$scratch" "$seeds"
