#!/usr/bin/env bash
# Times .ci/run as CI runs it: on a fresh clone of the committed tree, with CI=true, pinned to the
# cores given and with as many jobs, and with a compiler cache that is empty (a fresh machine with
# ccache installed) unless --warm keeps the machine's own. Prints scripts/test's stage times and
# the whole run's. The clone and the cache are removed at the end; the full log stays where it says.
#   tests/scripts/ci_time.sh [--cores LIST] [--warm] [REPOSITORY]     (LIST: 0,1)
set -euo pipefail
cores=0,1
warm=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --cores) cores=${2:?--cores needs a list}; shift 2 ;;
    --warm) warm=1; shift ;;
    -*) echo "usage: ci_time.sh [--cores LIST] [--warm] [REPOSITORY]" >&2; exit 2 ;;
    *) break ;;
  esac
done
repo=$(cd "${1:-$(dirname "$0")/../..}" && git rev-parse --show-toplevel)
count=$(taskset -c "$cores" nproc)
work=$(mktemp -d /tmp/velto-ci-time.XXXXXX)
trap 'rm -rf "$work/clone" "$work/ccache"' EXIT
git clone -q "$repo" "$work/clone"
if [[ $warm -eq 0 ]]; then
  mkdir "$work/ccache"
  export CCACHE_DIR="$work/ccache"
fi
echo "ci_time: .ci/run of $(git -C "$work/clone" rev-parse --short HEAD) on cores $cores ($count jobs)," \
  "$([[ $warm -eq 1 ]] && echo "warm cache" || echo "cold cache in $work/ccache"); log: $work/ci.log"
start=$SECONDS
status=0
(cd "$work/clone" && CI=true VELTO_JOBS=$count taskset -c "$cores" .ci/run) > "$work/ci.log" 2>&1 || status=$?
echo "ci_time: exited $status after $((SECONDS - start)) s"
sed -n '/^test: [0-9]* s in all:/,$p' "$work/ci.log"
exit "$status"
