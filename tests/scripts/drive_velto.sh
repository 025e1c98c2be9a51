#!/usr/bin/env bash
# Drives a velto binary the way a newcomer and an agent first do, in a data directory of its own:
# --version, a save and a search, an MCP client's initialize and tools/list over `velto mcp`
# (the pinned SDK client, which scripts/setup --tests installs), and the session-start hook, whose
# environment names a test pause point that a build without the tests must not have. Fails at the
# first step that goes wrong, saying which and what velto printed.
#   tests/scripts/drive_velto.sh VELTO
set -euo pipefail
velto=$(realpath "${1:?usage: drive_velto.sh VELTO}")
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
data="$tmp/data"
project="$tmp/ledger"
mkdir -p "$project"
cd "$project"
# The environment must not point velto at a real store.
unset VELTO_DATA_DIR VELTO_DATABASE

fail() {  # fail WHAT OUTPUT_FILE
  echo "drive_velto: $1" >&2
  [[ -f ${2:-} ]] && sed 's/^/    /' "$2" >&2
  exit 1
}
step() {  # step WHAT COMMAND... : runs it with its output in $tmp/out, failing on its status
  local what=$1
  shift
  "$@" > "$tmp/out" 2>&1 || fail "$what exited $?:" "$tmp/out"
}
says() {  # says WHAT TEXT : the last step's output holds TEXT
  grep -qF -- "$2" "$tmp/out" || fail "$1 does not say '$2':" "$tmp/out"
}

step "velto --version" "$velto" --version
says "velto --version" "velto "

# Text that Unicode normalises and the stemmer reduces, so that the libraries loaded on first use
# are called.
step "save" "$velto" --data-dir "$data" save "Ledger rounding" "The ledger's café totals round half to even"
says "save" '"kind": "inserted"'
step "search" "$velto" --data-dir "$data" search rounds
says "search" '"title": "Ledger rounding"'

step "the MCP client" node "$here/mcp_tools.mjs" "$velto" "$data"
for tool in mem_save mem_search mem_context; do says "tools/list over velto mcp" "\"$tool\""; done

# An agent's environment can set any variable for its hooks: the test pause point must not exist
# here. Its go file is there from the start, so a build that has the point does not wait at it.
grep -qa VELTO_TEST_PAUSE "$velto" && fail "$velto reads VELTO_TEST_PAUSE, which only a build with the tests may"
mkdir "$tmp/pause"
touch "$tmp/pause/store-opening.go"
export VELTO_TEST_PAUSE="store-opening=$tmp/pause"
payload="{\"session_id\":\"drive\",\"transcript_path\":\"$tmp/t.jsonl\",\"cwd\":\"$project\",\"hook_event_name\":\"SessionStart\",\"source\":\"startup\"}"
step "hook session-start" bash -c 'printf "%s" "$1" | "$2" --data-dir "$3" hook session-start' _ "$payload" "$velto" "$data"
says "hook session-start" '"hookEventName": "SessionStart"'
says "hook session-start" "Ledger rounding"
[[ -e $tmp/pause/store-opening.reached ]] && fail "the session-start hook stopped at the test pause point"
unset VELTO_TEST_PAUSE
echo "drive_velto: $velto: --version, save, search, MCP initialize and tools/list, hook session-start without a pause"
