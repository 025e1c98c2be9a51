#!/usr/bin/env bash
# scripts/check_writers on a copy of the tree's src/ and docs/architecture.md: the tree as it is
# passes, and each statement planted where its table's writer is not fails it, named by its file
# and the line it starts on; reads, writers and named exceptions pass.
#   tests/scripts/check_writers_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: check_writers_test.sh SOURCE_DIR}" && pwd)
checker=check_writers
# shellcheck source=tests/scripts/planted_tree.sh
source "$(dirname "$0")/planted_tree.sh"

fresh
run
check "the tree as it is passes" test "$status" -eq 0

# Each case plants lines into one file, and the check must fail naming that file and line.
caught() {  # caught WHAT FILE STATEMENT TEXT...
  local what=$1 file=$2 statement=$3
  shift 3
  fresh
  plant "$file" "$@"
  run
  check "$what: fails" test "$status" -eq 1
  check "$what: names src/$file:$line" said "src/$file:$line: $statement"
  check "$what: names it once" lines_said 1
}
caught "the judge updating a relation" relations/judging.cpp "UPDATE memory_relations" \
  'constexpr std::string_view kPlanted = "UPDATE memory_relations SET relation = ?1 WHERE id = ?2";'
caught "the table's name on the next literal line" recall/recall.cpp "DELETE FROM observations" \
  'constexpr std::string_view kPlanted = "DELETE FROM "' '    "observations WHERE id = ?1";'
caught "a conflict clause split over two lines" hooks/handler.cpp "INSERT OR IGNORE INTO sessions" \
  'constexpr std::string_view kPlanted = "INSERT OR IGNORE "' '    "INTO sessions (id) VALUES (?1)";'
caught "literals joined on one line, a schema named" cli/commands_conflicts.cpp "REPLACE INTO main.prompts" \
  'auto planted = "REPLACE " "INTO main.prompts (id) VALUES (?1)";'
caught "a raw string" doctor/counts.cpp "UPDATE OR REPLACE prompt_deletions" \
  'constexpr std::string_view kPlanted = R"sql(UPDATE OR REPLACE' '  prompt_deletions SET project = ?1)sql";'
caught "an escaped line break between the words" pull/deletes.cpp "DELETE FROM observation_versions" \
  'constexpr std::string_view kPlanted = "DELETE FROM\nobservation_versions WHERE 1";'
caught "a named exception writing another table" sync/rename.cpp "UPDATE memory_relations" \
  'constexpr std::string_view kPlanted = "UPDATE memory_relations SET source_id = ?1";'
caught "one memory writer writing another's table" memory/save.cpp "INSERT INTO prompts" \
  'constexpr std::string_view kPlanted = "INSERT INTO prompts (sync_id) VALUES (?1)";'

# What is no write on another module's table passes.
fresh
plant relations/judging.cpp \
  'constexpr std::string_view kRead = "SELECT id FROM memory_relations WHERE sync_id = ?1";' \
  'constexpr std::string_view kIndex = "INSERT INTO observations_fts(observations_fts) VALUES('\''rebuild'\'')";' \
  'constexpr std::string_view kTrigger = "CREATE TRIGGER t AFTER UPDATE ON observations BEGIN SELECT 1; END";' \
  'constexpr std::string_view kUpsert = "INSERT INTO kept_pairs (id) VALUES (1) ON CONFLICT(id) DO UPDATE SET n = 1";' \
  'constexpr std::string_view kProse = "update sessions, delete from prompts";' \
  '// SQLITE_UPDATE observations' \
  'constexpr std::string_view kLast = "UPDATE "' \
  '    "kept_superseded SET x = 1";'
plant relations/relation_rows.cpp 'constexpr std::string_view kMine = "DELETE FROM memory_relations WHERE id = ?1";'
plant memory/pins.cpp 'constexpr std::string_view kMine = "DELETE FROM observation_deletions WHERE sync_id = ?1";'
plant transfer/ulvrax.cpp 'constexpr std::string_view kExcepted = "DELETE FROM memory_relations";'
run
check "reads, other tables, writers and exceptions pass" test "$status" -eq 0

# The list is read from docs/architecture.md: a new exception there lets the statement stand.
fresh
plant relations/judging.cpp 'constexpr std::string_view kPlanted = "UPDATE memory_relations SET relation = ?1";'
sed -i 's/^| `memory_relations` | `relations\/relation_rows` | `transfer\/ulvrax.cpp` |$/| `memory_relations` | `relations\/relation_rows` | `transfer\/ulvrax.cpp`, `relations\/judging.cpp` |/' \
  "$tmp/tree/docs/architecture.md"
run
check "an exception named in docs/architecture.md is honoured" test "$status" -eq 0

# A table that cannot be read, or that names what is not there, fails rather than passing all.
fresh
sed -i 's/^## One writer per memory table$/## Writers/' "$tmp/tree/docs/architecture.md"
run
check "a missing table of writers fails" test "$status" -eq 2
check "a missing table of writers is named" said "no memory table read"
fresh
sed -i 's/`memory\/prompt_rows` | `store/`memory\/prompt_row` | `store/' "$tmp/tree/docs/architecture.md"
run
check "a writer that is not there fails" test "$status" -eq 2
check "a writer that is not there is named" said "names src/memory/prompt_row for prompt_deletions"
fresh
sed -i 's/^| `sessions` | `memory\/session_rows` |/| `sessions` | `memory\/session_rows`, `memory\/` |/' "$tmp/tree/docs/architecture.md"
run
check "a table with two writers fails" test "$status" -eq 2
check "a table with two writers is named" said "gives sessions 2 writers"

[ "$fail" -eq 0 ] && echo "check_writers_test: every check passed"
exit "$fail"
