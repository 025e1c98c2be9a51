#!/usr/bin/env bash
# One naming style for constants and enumerators, then the tree formatted once.
#   cd <a velto checkout> && tools/style/apply.sh [rename|format|all]
# rename: constants to kUpperCamel (the system's own upper-case names kept), enumerators to
#         UpperCamel; the map is computed from this tree and printed, with what it left alone.
# format: clang-format -i over the C++ sources of src/ tests/ bench/ fuzz/ tools/ (goldens *.inc
#         left as they are), then checks that code tokens, literals, includes and comments survived.
# Idempotent: a second run changes nothing. Exits non-zero when something needs a person.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
step=${1:-all}
case $step in rename|format|all) ;; *) echo "usage: $0 [rename|format|all]" >&2; exit 2;; esac
if [[ ! -f CMakeLists.txt || ! -d src ]] || ! grep -q 'project(velto' CMakeLists.txt; then
  echo "$0: run me at the root of a velto checkout" >&2; exit 2
fi
clang_format=$(command -v clang-format-14 || command -v clang-format || true)
[[ -n $clang_format ]] || { echo "$0: clang-format not found" >&2; exit 2; }
[[ -f .clang-format ]] || { echo "$0: no .clang-format at the root" >&2; exit 2; }
start=$(date +%s.%N)
status=0

if [[ $step != format ]]; then
  echo "== rename"
  python3 "$here/rename.py" || status=$?
fi

if [[ $step != rename ]]; then
  echo "== format ($("$clang_format" --version | head -1))"
  list=$(mktemp); shape=$(mktemp)
  trap 'rm -f "$list" "$shape"' EXIT
  find src tests bench fuzz tools -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) \
    -not -path '*/fixtures/*' -not -path 'fuzz/corpus/*' -not -path 'fuzz/regressions/*' 2>/dev/null | sort >"$list"
  python3 "$here/rename.py" --shape-save "$shape" <"$list"
  before=$(xargs -r cat <"$list" | sha256sum)
  xargs -r -P2 -n16 "$clang_format" -i --style=file <"$list"
  after=$(xargs -r cat <"$list" | sha256sum)
  echo "files formatted: $(wc -l <"$list"); changed anything: $([[ $before == "$after" ]] && echo no || echo yes)"
  python3 "$here/rename.py" --shape-check "$shape" <"$list" || status=$?
fi

printf 'took %.1f s\n' "$(echo "$(date +%s.%N) - $start" | bc)"
exit $status
