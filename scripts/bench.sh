#!/usr/bin/env bash
# The benchmarks: a whole update of a 32 KiB image through the window against the simulated
# unit, paced at 9600 bit/s and unpaced; zidari-flash at each rate the unit's crystal allows,
# with and without its read-back; eight zidari-flash processes against eight paced units at
# once, against one alone; and eight flashing stations at once, against one alone. Prints the
# figures and records them in bench/RESULTS.md.
source "$(dirname "$0")/setup.sh"
source "$(dirname "$0")/results.sh"
figures=$(QT_QPA_PLATFORM=offscreen "$BUILD/bench/update_bench/update_bench" 2>/dev/null)
echo "$figures"
write_section benchmark "Update time, CPU and memory" <<<"$figures"
set +e
rates=$("$BUILD/bench/flash_bench" 2>/dev/null)
status=$?
set -e
echo "$rates"
write_section rates "zidari-flash at each rate, with and without --verify" <<<"$rates"
set +e
line=$("$BUILD/bench/parallel_bench" 2>/dev/null)
[ $? -eq 0 ] || status=1
set -e
echo "$line"
write_section parallel "A production line: eight zidari-flash at once" <<<"$line"
set +e
stations=$("$BUILD/bench/station_bench" 2>/dev/null)
[ $? -eq 0 ] || status=1
set -e
echo "$stations"
write_section stations "Eight flashing stations at once" <<<"$stations"
exit $status
