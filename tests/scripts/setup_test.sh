#!/usr/bin/env bash
# scripts/setup on a machine that has none of its packages: apt-get, sudo, npm and dpkg-query are
# stand-ins that log what they were asked. Building and running velto asks for the build packages
# alone and never for npm; the test set asks for the rest and installs the pinned clients.
#   tests/scripts/setup_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: setup_test.sh SOURCE_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/tree/scripts" "$tmp/tree/tests"
cp "$src/scripts/setup" "$tmp/tree/scripts/setup"
echo '{"lockfileVersion": 3}' > "$tmp/tree/tests/package-lock.json"
log="$tmp/log"
printf '#!/bin/sh\necho "apt-get $*" >> "%s"\n' "$log" > "$tmp/bin/apt-get"
# As the real one does, npm ci leaves a node_modules behind.
printf '#!/bin/sh\necho "npm $*" >> "%s"\nmkdir -p node_modules\n' "$log" > "$tmp/bin/npm"
printf '#!/bin/sh\nexit 1\n' > "$tmp/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' > "$tmp/bin/sudo"
chmod +x "$tmp/bin/"*

fail=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    echo "--- what was asked:" >&2
    cat "$log" >&2 || true
    fail=1
  fi
}
asked() { grep -q -- "$1" "$log"; }
asked_package() { grep '^apt-get install' "$log" | tr ' ' '\n' | grep -qx -- "$1"; }

test_only=(libgtest-dev libgmock-dev libbenchmark-dev afl++ valgrind stress-ng clang-format tmux
  python3-yaml python3-jsonschema sqlite3 faketime nodejs npm)
build=(cmake ninja-build g++ libsqlite3-dev libssl-dev libboost-dev ccache)

: > "$log"
PATH="$tmp/bin:$PATH" "$tmp/tree/scripts/setup" 2>/dev/null
for p in "${build[@]}"; do check "the run set asks for $p" asked_package "$p"; done
for p in "${test_only[@]}"; do check "the run set does not ask for $p" eval '! asked_package "$p"'; done
check "the run set never calls npm" eval '! asked "^npm"'

: > "$log"
PATH="$tmp/bin:$PATH" "$tmp/tree/scripts/setup" --tests 2>/dev/null
for p in "${build[@]}" libgtest-dev afl++ stress-ng; do check "the test set asks for $p" asked_package "$p"; done
check "the test set installs the pinned clients" asked "^npm ci"

check "an unknown argument is refused" eval '! "$tmp/tree/scripts/setup" --bogus 2>/dev/null'
[ "$fail" -eq 0 ] && echo "setup_test: every check passed"
exit "$fail"
