#!/usr/bin/env bash
# A stale speed list costs a user speed, never the program. The Release build scripts/run makes is
# configured (scripts/configure-release) in BUILD with copies of the two lists made stale on
# purpose: more hot-text sections renamed than VELTO_HOT_TEXT_MOST_UNMATCHED allows, and a function
# velto's code calls in ICU dropped from the delay-load list (the copies are made from the committed
# lists, whether or not those are current). The build must link a velto that
# tests/scripts/drive_velto.sh drives, with ICU linked at start, and warn once for each list,
# naming the command that writes it anew; velto_check_lists, which CI builds, must fail with the
# same words. Its objects come from ccache after the build scripts/run makes.
#   tests/scripts/stale_lists_test.sh BUILD [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:?usage: stale_lists_test.sh BUILD [JOBS]}")
jobs=${2:-$(nproc)}
lists="$build/stale-lists"
mkdir -p "$lists"

fail() {  # fail WHAT [FILE]
  echo "stale_lists_test: FAIL: $1" >&2
  [[ -f ${2:-} ]] && sed 's/^/    /' "$2" >&2
  exit 1
}

# The bound the build counts a list stale past, as CMake declares it.
most=$(sed -n 's/^set(VELTO_HOT_TEXT_MOST_UNMATCHED \([0-9]*\) CACHE.*/\1/p' "$root/CMakeLists.txt")
[[ -n $most ]] || fail "no VELTO_HOT_TEXT_MOST_UNMATCHED in CMakeLists.txt"
renamed=$((most + 1))
awk -v n="$renamed" '/^\*\(\.text/ && done < n { sub(/\)$/, "_renamed)"); done++ } { print }' \
  "$root/cmake/hot_text.ld" > "$lists/hot_text.ld"
[[ $(grep -c '_renamed)$' "$lists/hot_text.ld") -eq $renamed ]] || fail "could not rename $renamed sections"
cp "$root/cmake/delay_loaded.txt" "$lists/delay_loaded.txt"

"$root/scripts/configure-release" "$build" -DVELTO_HOT_TEXT_LIST="$lists/hot_text.ld" \
  -DVELTO_DELAY_LIST="$lists/delay_loaded.txt" > "$build.configure.log" 2>&1 ||
  fail "configuring $build failed" "$build.configure.log"
log="$build/stale-build.log"
cmake --build "$build" -j "$jobs" --target velto_core > "$log" 2>&1 || fail "building velto's code failed" "$log"
# An ICU function the list names and velto's code calls, the normalisation every save runs where
# there is one: without its stub, ICU must be linked at start.
called=$(comm -12 <(sed -n '/^\[icuuc\]$/,/^$/p' "$root/cmake/delay_loaded.txt" | grep -v '^\[' | sort) \
  <(nm -u --just-symbols "$build/libvelto_core.a" | sort -u))
dropped=$(grep -m1 '^unorm2_normalize' <<< "$called" || head -1 <<< "$called")
[[ -n $dropped ]] || fail "cmake/delay_loaded.txt lists no ICU function that velto's code calls"
grep -vx "$dropped" "$root/cmake/delay_loaded.txt" > "$lists/delay_loaded.txt"
# The link and both checks run again each time, so that their warnings are seen.
rm -f "$build/velto" "$build/generated/delay_loaded.checked"
cmake --build "$build" -j "$jobs" --target velto >> "$log" 2>&1 || fail "the build with stale lists failed" "$log"

# The body of the CMake message whose heading matches PATTERN: the lines after it that are blank or
# indented, as CMake prints a message.
body() {  # body FILE PATTERN
  awk -v pattern="$2" '
    inside && ($0 == "" || /^  /) { print; next }
    { inside = 0 }
    $0 ~ pattern { inside = 1 }' "$1"
}
hot_command="scripts/hot-text"
delay_command="cmake --build ${build#"$root/"} --target velto_delay_list"
[[ $(grep -c '^CMake Warning at .*hot_text_check.cmake' "$log") -eq 1 ]] || fail "no one hot-text warning" "$log"
[[ $(grep -c '^CMake Warning at .*delay_stubs.cmake' "$log") -eq 1 ]] || fail "no one delay-load warning" "$log"
body "$log" '^CMake Warning at .*hot_text_check.cmake' > "$lists/hot_text.warning"
body "$log" '^CMake Warning at .*delay_stubs.cmake' > "$lists/delay.warning"
grep -qx "      $hot_command" "$lists/hot_text.warning" || fail "the hot-text warning does not give $hot_command" "$log"
grep -qx "      $delay_command" "$lists/delay.warning" || fail "the delay-load warning does not give $delay_command" "$log"
grep -qF "[icuuc] $dropped" "$lists/delay.warning" || fail "the delay-load warning does not name $dropped" "$log"
for section in $(sed -n 's/^\*(\(.*_renamed\))$/\1/p' "$lists/hot_text.ld"); do
  grep -qx "      $section" "$lists/hot_text.warning" || fail "the hot-text warning does not name $section" "$log"
done

# The program works, with ICU loaded at start since a function of it has no stub.
readelf -d "$build/velto" | grep -q 'NEEDED.*\[libicuuc\.so' || fail "velto does not load ICU at start"
"$root/tests/scripts/drive_velto.sh" "$build/velto" || fail "the velto built with stale lists does not work"

# The check CI runs fails, with the same words.
check="$build/stale-check.log"
if cmake --build "$build" --target velto_check_lists -- -k 0 > "$check" 2>&1; then
  fail "velto_check_lists passed stale lists" "$check"
fi
body "$check" '^CMake Error at .*hot_text_check.cmake' > "$lists/hot_text.error"
body "$check" '^CMake Error at .*delay_stubs.cmake' > "$lists/delay.error"
cmp -s "$lists/hot_text.warning" "$lists/hot_text.error" ||
  fail "the hot-text check fails with other words than the build's warning" "$check"
cmp -s "$lists/delay.warning" "$lists/delay.error" ||
  fail "the delay-load check fails with other words than the build's warning" "$check"
echo "stale_lists_test: stale lists warned, velto linked and ran, velto_check_lists failed in the same words"
