#!/usr/bin/env bash
# scripts/check_batches on a small tree: a file-local name that a header declares too fails it when
# a later file of the batch uses that name, named by the batch, both files and the name; the same
# files the other way round, a name no header declares, and a later file that declares the name for
# itself pass; a name no header declares is never named.
#   tests/scripts/check_batches_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: check_batches_test.sh SOURCE_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/pull" "$tmp/batches"
cat > "$tmp/src/pull/route.hpp" << 'EOF'
namespace velto::pull::detail {
inline constexpr int kLogTarget = 1;
}  // namespace velto::pull::detail
EOF
cat > "$tmp/src/pull/parked.cpp" << 'EOF'
namespace velto::pull {
namespace {

constexpr int kLogTarget = 2;
constexpr int kOnlyHere = 3;

}  // namespace
}  // namespace velto::pull
EOF
cat > "$tmp/src/pull/pull.cpp" << 'EOF'
#include "pull/route.hpp"
namespace velto::pull {
using detail::kLogTarget;
namespace {

int target() { return kLogTarget + kOnlyHere; }

}  // namespace
}  // namespace velto::pull
EOF
cat > "$tmp/src/pull/renames.cpp" << 'EOF'
namespace velto::pull {
namespace {

constexpr int kLogTarget = 4;
int target() { return kLogTarget; }

}  // namespace
}  // namespace velto::pull
EOF

fail=0
# case: the batch's members in order | the status expected | a line the output must hold
while IFS='|' read -r members want line; do
  printf '#include "pull/%s.cpp"\n' $members > "$tmp/batches/pull_0.cpp"
  status=0
  "$src/scripts/check_batches" "$tmp/src" "$tmp/batches" > "$tmp/out" 2>&1 || status=$?
  # kOnlyHere, which no header declares, is never named: compiled alone, pull.cpp would not build.
  if [[ $status -ne $want ]] || { [[ -n $line ]] && ! grep -qF "$line" "$tmp/out"; } ||
    grep -q kOnlyHere "$tmp/out"; then
    echo "FAIL: a batch of $members gave status $status (expected $want${line:+ and '$line'}):" >&2
    cat "$tmp/out" >&2
    fail=1
  fi
done << 'EOF'
parked pull|1|pull_0.cpp: pull/parked.cpp's own kLogTarget hides or overloads the one pull/pull.cpp uses
pull parked|0|
parked renames|0|
EOF
exit "$fail"
