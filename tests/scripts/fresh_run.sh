#!/usr/bin/env bash
# A newcomer's first `scripts/run --version`, on a fresh clone of the committed tree, on a machine
# that seems to have none of velto's packages: dpkg-query says each is missing, and apt-get, sudo
# and npm are stand-ins that log what they were asked (the real packages still build velto).
# Prints what was asked and how long the first build took, and fails when npm or a package only
# the tests need was asked for. Not part of the suite: it builds velto from nothing.
#   tests/scripts/fresh_run.sh [REPOSITORY]     (CCACHE_DISABLE=1 for a cold build)
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && git rev-parse --show-toplevel)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git clone -q "$repo" "$tmp/clone"
mkdir -p "$tmp/bin"
log="$tmp/asked"
: > "$log"
printf '#!/bin/sh\necho "apt-get $*" >> "%s"\n' "$log" > "$tmp/bin/apt-get"
printf '#!/bin/sh\necho "npm $*" >> "%s"\n' "$log" > "$tmp/bin/npm"
printf '#!/bin/sh\nexit 1\n' > "$tmp/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' > "$tmp/bin/sudo"
chmod +x "$tmp/bin/"*
start=$(date +%s)
run_status=0
PATH="$tmp/bin:$PATH" "$tmp/clone/scripts/run" --version > "$tmp/stdout" 2> "$tmp/stderr" || run_status=$?
end=$(date +%s)
echo "--- scripts/run --version exited $run_status, printing:"
cat "$tmp/stdout"
echo "--- its standard error, less the build's progress lines:"
grep -v '^\[' "$tmp/stderr" || true
echo "--- asked of the machine:"
cat "$log"
echo "first scripts/run --version: $((end - start)) s on $(nproc) cores"
status=$run_status
if grep -q '^npm' "$log"; then echo "FAIL: npm was called" >&2; status=1; fi
for p in libgtest-dev libgmock-dev libbenchmark-dev afl++ valgrind stress-ng clang-format tmux python3-yaml \
  python3-jsonschema sqlite3 nodejs npm; do
  if grep '^apt-get install' "$log" | tr ' ' '\n' | grep -qx -- "$p"; then
    echo "FAIL: the test-only package $p was asked for" >&2
    status=1
  fi
done
exit "$status"
