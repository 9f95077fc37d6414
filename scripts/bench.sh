#!/usr/bin/env bash
# The benchmarks: a whole update of a 32 KiB image through the window against the simulated
# unit, paced at 9600 bit/s and unpaced; zidari-flash at each rate the unit's crystal allows,
# with and without its read-back; eight zidari-flash processes against eight paced units at
# once, against one alone; eight flashing stations at once, against one alone; and eight
# fixtures in one process, and healthy ones beside troubled ones, against one alone; and the
# station board with eight fixtures against a lone station; and eight stations recording into
# one PostgreSQL database, also while it is away or frozen, and ten million records reported,
# asked, added to, replayed and audited (about half an hour; `records_bench --parts report,audit
# --records 1000000` runs a part of it, smaller); and the units flashed with an image found among
# a year's million records; and a recall reaching eight fixtures in two station boards; and the
# floor view in a browser while 64 fixtures flash. Prints
# the figures and records them in bench/RESULTS.md.
source "$(dirname "$0")/setup.sh"
source "$(dirname "$0")/results.sh"
status=0
# Runs one benchmark program, shows its figures and records them under `name`; a program that
# misses its goal fails the whole run, after the others have had theirs.
bench() {
    local name=$1 title=$2 figures
    shift 2
    set +e
    figures=$("$@" 2>/dev/null)
    [ $? -eq 0 ] || status=1
    set -e
    echo "$figures"
    write_section "$name" "$title" <<<"$figures"
}
bench benchmark "Update time, CPU and memory" \
    env QT_QPA_PLATFORM=offscreen "$BUILD/bench/update_bench/update_bench"
bench rates "zidari-flash at each rate, with and without --verify" "$BUILD/bench/flash_bench"
bench parallel "A production line: eight zidari-flash at once" "$BUILD/bench/parallel_bench"
bench stations "Eight flashing stations at once" "$BUILD/bench/station_bench"
bench fixtures "Eight fixtures side by side in one process" "$BUILD/bench/fixture_bench"
bench board "The station board: eight fixtures in one window" \
    env QT_QPA_PLATFORM=offscreen "$BUILD/bench/board_bench"
bench records "The factory's records in PostgreSQL" "$BUILD/bench/records_bench"
bench releases "Releases: the units flashed with an image" "$BUILD/bench/release_bench"
bench recall "Releases: a recall reaching eight fixtures in two boards" "$BUILD/bench/recall_bench"
bench floor "The floor view: 64 fixtures flashing, 51 browsers" "$BUILD/bench/floor_bench"
exit $status
