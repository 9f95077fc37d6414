#!/usr/bin/env bash
# The fault campaign: whole updates against the simulated unit with faults drawn from a seed.
# Prints a table by fault and rate and records it in bench/RESULTS.md.
#   faults.sh [--runs-per-case N] [--corruption-runs M] [--seed S] [--parallel P]
#             (defaults: 30, 150, 2026, 4; M runs of the corrupted-byte cases at 1e-4 and 1e-5)
source "$(dirname "$0")/setup.sh"
source "$(dirname "$0")/results.sh"
set +e
table=$("$BUILD/bench/fault_campaign" --runs-per-case 30 --corruption-runs 150 --parallel 4 "$@")
status=$?
set -e
echo "$table"
[ -n "$table" ] && write_section faults "Fault campaign" <<<"$table"
exit $status
