#!/usr/bin/env bash
# A scripted CLI session against a fresh store; ids, hashes, times and paths masked so that two
# builds can be compared byte for byte.   session.sh <velto binary> <output file>
set -uo pipefail
bin=$(readlink -f "$1"); out=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export HOME=$work/home VELTO_DATA_DIR=$work/data NO_COLOR=1 TZ=UTC LC_ALL=C.UTF-8
mkdir -p "$HOME" "$work/proj/alpha"
git -C "$work/proj/alpha" init -q 2>/dev/null
cd "$work/proj/alpha"
run() { printf '$ velto %s\n' "$*"; "$bin" "$@" 2>&1; printf '[exit %d]\n' $?; }
{
  run --help
  run save --help
  run save "Auth uses JWT" "We sign tokens with RS256 and rotate keys weekly" --project alpha --type decision
  run save "Cache layer" "Redis fronts the search endpoint; TTL ten minutes" --project alpha
  run save "Auth uses JWT" "We sign tokens with RS256 and rotate keys weekly" --project alpha --type decision
  run save "Beta note" "Unrelated memory in another project" --project Beta-Project
  run save "" "empty title"
  run search JWT
  run search "tokens rotate" --project alpha
  run search nothingmatches
  run search --json redis
  run context
  run context --project alpha
  run projects
  run projects --json
  run doctor
  run doctor --json
  run stats
  run recent
  run timeline 1
  run current-project
  run bogus-command
} >"$out.raw"
sed -E \
  -e "s#$work#<TMP>#g" \
  -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:?[0-9]{2})?/<TIME>/g' \
  -e 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<UUID>/g' \
  -e 's/\b(obs|rel|ses|prm)-[0-9a-zA-Z_-]{6,}/\1-<ID>/g' \
  -e 's/[0-9]+(\.[0-9]+)? ?(ms|µs|us|s)\b/<DUR>/g' \
  -e 's/\b[0-9a-f]{12,64}\b/<HEX>/g' \
  "$out.raw" >"$out"
rm -f "$out.raw"
