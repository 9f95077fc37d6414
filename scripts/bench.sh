#!/usr/bin/env bash
# The benchmark: a whole update of a 32 KiB image against the simulated unit, paced at
# 9600 bit/s and unpaced. Prints the figures and records them in bench/RESULTS.md.
source "$(dirname "$0")/setup.sh"
source "$(dirname "$0")/results.sh"
figures=$(QT_QPA_PLATFORM=offscreen "$BUILD/bench/update_bench/update_bench" 2>/dev/null)
echo "$figures"
write_section benchmark "Update time, CPU and memory" <<<"$figures"
