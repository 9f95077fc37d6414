#!/usr/bin/env bash
# The fault campaign: whole updates against the simulated unit with faults drawn from a seed.
# Prints a table by fault and rate and records it in bench/RESULTS.md.
#   faults.sh [--runs-per-case N] [--seed S] [--parallel P]     (defaults: 30, 2026, 4)
source "$(dirname "$0")/setup.sh"
source "$(dirname "$0")/results.sh"
set +e
table=$("$BUILD/bench/fault_campaign" --runs-per-case 30 --parallel 4 "$@")
status=$?
set -e
echo "$table"
[ -n "$table" ] && write_section faults "Fault campaign" <<<"$table"
exit $status
