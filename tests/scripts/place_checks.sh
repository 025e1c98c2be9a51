#!/usr/bin/env bash
# Counts, under strace, how often one `velto mcp` run looks at its store's place and at the
# settings.json and cloud.json beside the store: initialize, then 1 and then 4 mem_save calls, each
# answered before the next is sent, on a store that exists already and on a fresh data directory.
# A place check is counted by the look at cloud.json by its full path, which every check of a data
# directory makes once (the sync configuration's own read goes from the directory, by its name).
# Run by hand; strace is not one of scripts/setup's packages (`sudo apt-get install strace`).
#   tests/scripts/place_checks.sh [VELTO]      (default: build/release/velto)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
velto=$(realpath "${1:-$here/build/release/velto}")
command -v strace > /dev/null || { echo "place_checks: strace is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset VELTO_DATA_DIR VELTO_DATABASE VELTO_LOG
export HOME=$tmp/home
mkdir -p "$HOME" "$tmp/work"
cd "$tmp/work"

frame_initialize='{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"place-checks","version":"1"}}}'
frame_initialized='{"jsonrpc":"2.0","method":"notifications/initialized"}'
save_frame() {  # save_frame ID
  printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"mem_save","arguments":{"title":"Note %d","content":"Place check count note number %d","type":"discovery"}}}' \
    "$1" "$1" "$1"
}

# mcp_run DATA SAVES TRACE: one mcp session under strace, each request answered before the next.
mcp_run() {
  local data=$1 saves=$2 trace=$3 answer i to_velto
  coproc MCP { strace -f -qq -e trace=%file,%stat -o "$trace" "$velto" --data-dir "$data" mcp 2> "$tmp/err"; }
  printf '%s\n' "$frame_initialize" >&"${MCP[1]}"
  read -r answer <&"${MCP[0]}"
  printf '%s\n' "$frame_initialized" >&"${MCP[1]}"
  for ((i = 1; i <= saves; i++)); do
    save_frame "$i" >&"${MCP[1]}"
    printf '\n' >&"${MCP[1]}"
    read -r answer <&"${MCP[0]}"
    [[ $answer == *'"isError":true'* || $answer == *'"error":'* ]] && { echo "place_checks: mem_save failed: $answer" >&2; exit 1; }
  done
  # Closing its input ends the session.
  to_velto=${MCP[1]}
  exec {to_velto}>&-
  wait "$MCP_PID" || { echo "place_checks: velto mcp failed:" >&2; cat "$tmp/err" >&2; exit 1; }
}

count() {  # count TRACE PATTERN: the traced calls that name PATTERN
  grep -cF -- "$2" "$1" || true
}

printf "%-10s %5s %13s %14s %11s\n" store saves place_checks settings.json cloud.json
for kind in existing fresh; do
  for saves in 1 4; do
    data=$tmp/data-$kind-$saves
    if [[ $kind == existing ]]; then
      "$velto" --data-dir "$data" save "First" "A memory that makes the store exist before the run" > /dev/null
    fi
    trace=$tmp/trace-$kind-$saves
    mcp_run "$data" "$saves" "$trace"
    printf '%-10s %5d %13d %14d %11d\n' "$kind" "$saves" \
      "$(grep -cE "(AT_FDCWD, |stat\()\"$data/cloud.json\"" "$trace" || true)" \
      "$(count "$trace" settings.json\")" "$(count "$trace" cloud.json\")"
  done
done
