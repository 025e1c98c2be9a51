#!/usr/bin/env bash
# Runs the randomized three-machine convergence test (tests/cloud/convergence_random_test.cpp) on
# many seeds, each seed a process of its own, N at a time, and sums up which seeds ended with the
# machines apart and how. Run by hand; CI runs the test's own few seeds.
#   tests/scripts/convergence_seeds.sh [-j N] [-b BUILD_DIR] [-o LOG_DIR] COUNT [FIRST]
# runs the seeds FIRST to FIRST+COUNT-1 (FIRST: 1) with the test binary of BUILD_DIR (build/test).
# Each seed's whole output goes to LOG_DIR/seed_S.log (LOG_DIR: a new directory under /tmp). Then
# one line per seed: "ok", or "FAIL" with the kinds of problem it showed ([observations],
# [history], [lost], [on-top], [hard-delete], [merge], [sync], [settle], [command], ...) and, for
# tables that differ, the columns that do; then how many seeds showed each kind and column.
# The exit status is 1 when any seed failed.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=2
build=build/test
logs=
usage() {
  echo "usage: tests/scripts/convergence_seeds.sh [-j N] [-b BUILD_DIR] [-o LOG_DIR] COUNT [FIRST]" >&2
  exit 2
}
while getopts "j:b:o:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    b) build=$OPTARG ;;
    o) logs=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -ge 1 && $# -le 2 ]] || usage
count=$1
first=${2:-1}
[[ $count =~ ^[0-9]+$ && $first =~ ^[0-9]+$ && $jobs =~ ^[1-9][0-9]*$ ]] || usage
binary=$build/velto_tests
if [[ ! -x $binary ]]; then
  echo "convergence_seeds: no test binary at $binary; build it first (cmake --build $build)" >&2
  exit 2
fi
if [[ -z $logs ]]; then logs=$(mktemp -d /tmp/convergence-seeds.XXXXXX); fi
mkdir -p "$logs"
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export binary logs
one_seed() {
  local seed=$1 status=0
  CONVERGENCE_SEEDS=$seed "$binary" --gtest_filter='Seeds/ConvergenceRandom.*' > "$logs/seed_$seed.log" 2>&1 ||
    status=$?
  echo "$status" > "$logs/seed_$seed.status"
}
export -f one_seed
started=$SECONDS
seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} bash -c 'one_seed {}'

# The kinds a seed's log names (the tag each problem starts with) and the columns of each table
# that differ ("observations.updated_at"), once each.
kinds_of() {
  awk '
    /^\[[a-z][a-z_-]*\] / { tag = substr($1, 2, length($1) - 2); kinds[tag] = 1 }
    /^    differs in: / {
      sub(/^    differs in: /, "")
      n = split($0, cols, ", ")
      for (i = 1; i <= n; i++) columns[tag "." cols[i]] = 1
    }
    END {
      for (k in kinds) print "[" k "]"
      for (c in columns) print c
    }' "$1" | sort
}

failed=0
declare -A tally
for seed in $(seq "$first" $((first + count - 1))); do
  log=$logs/seed_$seed.log
  status=$(cat "$logs/seed_$seed.status" 2>/dev/null || echo missing)
  if [[ $status == 0 ]] && grep -q '^\[  PASSED  \] 1 test' "$log"; then
    echo "seed $seed: ok"
    continue
  fi
  failed=$((failed + 1))
  kinds=$(kinds_of "$log" | tr '\n' ' ')
  [[ -n $kinds ]] || kinds="(exit $status; no problem named: see the log)"
  echo "seed $seed: FAIL $kinds"
  for k in $kinds; do tally[$k]=$((${tally[$k]:-0} + 1)); done
done
echo "$failed of $count seeds failed ($((SECONDS - started)) s with $jobs at a time); logs in $logs"
for k in "${!tally[@]}"; do echo "  ${tally[$k]} $k"; done | sort -k2
[[ $failed -eq 0 ]]
