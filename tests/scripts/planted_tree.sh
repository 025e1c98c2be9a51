# The helpers of a test of one of scripts/' source checks, run on copies of the tree with lines
# planted in them. Sourced with the check's name in $checker and the checkout in $src; the copy is
# in $tmp/tree, removed at exit.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fresh() {  # a clean copy in $tmp/tree: the check, docs/architecture.md and src/
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/scripts" "$tmp/tree/docs"
  cp "$src/scripts/$checker" "$tmp/tree/scripts/"
  cp "$src/docs/architecture.md" "$tmp/tree/docs/"
  cp -r "$src/src" "$tmp/tree/src"
}
run() {  # the check's output in $tmp/out, its status in $status
  status=0
  "$tmp/tree/scripts/$checker" > "$tmp/out" 2>&1 || status=$?
}
plant() {  # plant FILE TEXT...: each TEXT a line appended to src/FILE; sets $line to the first's
  local file=$tmp/tree/src/$1
  shift
  [[ -f $file ]] || { echo "${checker}_test: no $file to plant into" >&2; exit 1; }
  line=$(($(wc -l < "$file") + 1))
  printf '%s\n' "$@" >> "$file"
}

fail=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    echo "--- the check said (status $status):" >&2
    cat "$tmp/out" >&2
    fail=1
  fi
}
said() { grep -qF -- "$1" "$tmp/out"; }
lines_said() { [[ $(wc -l < "$tmp/out") -eq $1 ]]; }
