#!/usr/bin/env bash
# Times .ci/run as CI runs it: on a fresh clone of the committed tree, with CI=true, pinned to the
# cores given and with as many jobs, and with a compiler cache that is empty (a fresh machine with
# ccache installed) unless --warm keeps the machine's own, and with --busy one stress-ng CPU hog per
# core beside it (a CI machine that other work keeps busy). Prints scripts/test's stage times, the
# whole run's and the CPU time (user and system) of the run's processes. The clone and the cache are
# removed at the end; the full log stays where it says.
#   tests/scripts/ci_time.sh [--cores LIST] [--warm] [--busy] [REPOSITORY]     (LIST: 0,1)
set -euo pipefail
cores=0,1
warm=0
busy=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --cores) cores=${2:?--cores needs a list}; shift 2 ;;
    --warm) warm=1; shift ;;
    --busy) busy=1; shift ;;
    -*) echo "usage: ci_time.sh [--cores LIST] [--warm] [--busy] [REPOSITORY]" >&2; exit 2 ;;
    *) break ;;
  esac
done
repo=$(cd "${1:-$(dirname "$0")/../..}" && git rev-parse --show-toplevel)
count=$(taskset -c "$cores" nproc)
work=$(mktemp -d /tmp/velto-ci-time.XXXXXX)
hog=""
trap '[[ -n $hog ]] && kill "$hog" 2>/dev/null; rm -rf "$work/clone" "$work/ccache"' EXIT
git clone -q "$repo" "$work/clone"
if [[ $warm -eq 0 ]]; then
  mkdir "$work/ccache"
  export CCACHE_DIR="$work/ccache"
fi
if [[ $busy -eq 1 ]]; then
  stress-ng --cpu "$count" --taskset "$cores" --quiet &
  hog=$!
fi
echo "ci_time: .ci/run of $(git -C "$work/clone" rev-parse --short HEAD) on cores $cores ($count jobs)," \
  "$([[ $warm -eq 1 ]] && echo "warm cache" || echo "cold cache in $work/ccache")," \
  "$([[ $busy -eq 1 ]] && echo "$count CPU hogs beside it" || echo "no hog beside it"); log: $work/ci.log"
start=$SECONDS
status=0
# The run's CPU time is that of its waited-for children, as bash's `times` reports them.
(cd "$work/clone" && result=0 && { CI=true VELTO_JOBS=$count taskset -c "$cores" .ci/run || result=$?; } && times >&3 &&
  exit "$result") \
  3> "$work/cpu.txt" > "$work/ci.log" 2>&1 || status=$?
echo "ci_time: exited $status after $((SECONDS - start)) s; CPU (user, system) of its processes: $(tail -1 "$work/cpu.txt")"
sed -n '/^test: [0-9]* s in all:/,$p' "$work/ci.log"
exit "$status"
