#!/usr/bin/env bash
# scripts/check_layers on a copy of the tree's src/ and docs/architecture.md: the tree as it is
# passes; an include planted from a folder to a later one, or from a module of a folder that lists
# its modules to one later in that list, fails it, named by its file and line, as does a file whose
# module the list leaves out; includes down the list, and between modules of a folder without one,
# pass.
#   tests/scripts/check_layers_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: check_layers_test.sh SOURCE_DIR}" && pwd)
checker=check_layers
# shellcheck source=tests/scripts/planted_tree.sh
source "$(dirname "$0")/planted_tree.sh"

fresh
run
check "the tree as it is passes" test "$status" -eq 0

caught() {  # caught WHAT FILE INCLUDE
  local what=$1 file=$2 include=$3
  fresh
  plant "$file" "$include"
  run
  check "$what: fails" test "$status" -eq 1
  check "$what: names src/$file:$line" said "src/$file:$line:$include"
  check "$what: names it once" lines_said 1
}
caught "a folder including a later one" util/text.cpp '#include "cli/commands.hpp"'
caught "the parked table including the route" pull/parked.cpp '#include "pull/route.hpp"'
caught "a header of the route including the page" pull/route.hpp '#include "pull/pull.hpp"'
caught "the ground of the pull including a module above it" pull/scope.hpp '#include "pull/reach.hpp"'

# Down the list, and inside a folder that lists no modules, any include passes.
fresh
plant pull/pull.cpp '#include "pull/scope.hpp"'
plant pull/deferred.cpp '#include "pull/deletes.hpp"'
plant relations/relation_rows.cpp '#include "relations/relations.hpp"'
run
check "includes down the list, and in a folder without one, pass" test "$status" -eq 0

# The order is read from docs/architecture.md: two modules swapped there make their include fail.
fresh
sed -i 's/`renames`, `parked`, `route`,/`renames`, `route`, `parked`,/' "$tmp/tree/docs/architecture.md"
run
check "a swapped order fails" test "$status" -eq 1
check "a swapped order names the include" said 'src/pull/route.cpp:'
check "a swapped order names only the route's include" lines_said 1

# A module of the folder the list leaves out fails, named by its files.
fresh
printf '#pragma once\n' > "$tmp/tree/src/pull/stray.hpp"
run
check "a module left out of the list fails" test "$status" -eq 1
check "a module left out of the list is named" said "not in pull/'s module order: src/pull/stray.hpp"

[ "$fail" -eq 0 ] && echo "check_layers_test: every check passed"
exit "$fail"
