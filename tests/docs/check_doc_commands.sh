#!/usr/bin/env bash
# Every command shown in a code block of the README and of docs/ still runs, or
# at least still names what exists: scripts parse, build outputs are there, test
# filters select tests, and the headless example answers. Commands that build,
# install or serve are checked without being run for real.
#   check_doc_commands.sh <source dir> <build dir>
set -uo pipefail
src=$1
build=$2
failures=0
fail() { echo "FAIL: $1: $2" >&2; failures=$((failures + 1)); }

# Indented (four spaces) and fenced code block lines of a Markdown file.
code_lines() {
  awk '
    /^```/ { fenced = !fenced; next }
    fenced { print; next }
    /^    [^ -]/ { sub(/^    /, ""); print }
  ' "$1"
}

check_line() {
  local file=$1 line=$2
  line=${line%%#*}                      # a trailing comment
  line=$(sed -E 's/[[:space:]]+$//' <<<"$line")
  [ -z "$line" ] && return
  line=${line//build\/default/$build}   # the build under test, whichever preset
  case "$line" in
    "bash scripts/"*)
      local script; script=$(awk '{print $2}' <<<"$line")
      [ -f "$src/$script" ] || { fail "$file" "no $script"; return; }
      bash -n "$src/$script" || fail "$file" "$script does not parse" ;;
    "KESTRIN_SKIP_SANITIZERS=1 bash scripts/"*)
      bash -n "$src/$(awk '{print $3}' <<<"$line")" || fail "$file" "$line" ;;
    "cmake --preset "* | "cmake --build --preset "*)
      local preset; preset=$(grep -oE -- '--preset [a-z]+' <<<"$line" | awk '{print $2}')
      grep -q "\"name\": \"$preset\"" "$src/CMakePresets.json" || fail "$file" "no preset $preset"
      if [[ "$line" == *"--target "* ]]; then
        local target; target=$(grep -oE -- '--target [a-z_]+' <<<"$line" | awk '{print $2}')
        ninja -C "$build" -t targets all | grep "^$target: phony" >/dev/null || fail "$file" "no target $target"
      fi ;;
    "ctest "*)
      # Listing only: the filter must select at least one test.
      local listed query=${line%%|*}
      listed=$(cd "$src" && eval "${query/--output-on-failure/} -N" 2>&1 | grep -E '^Total Tests: [1-9]')
      [ -n "$listed" ] || fail "$file" "selects no test: $line" ;;
    "$build/tests/"*)
      local exe filter
      exe=$(awk '{print $1}' <<<"$line")
      filter=$(grep -oE -- "--gtest_filter='[^']+'" <<<"$line" | sed -E "s/--gtest_filter='(.*)'/\1/")
      [ -x "$exe" ] || { fail "$file" "no executable $exe"; return; }
      "$exe" --gtest_list_tests --gtest_filter="$filter" | grep '^  ' >/dev/null ||
        fail "$file" "$filter selects no test" ;;
    "$build/src/app/kestrin "*)
      [ -x "$build/src/app/kestrin" ] || fail "$file" "no kestrin executable" ;;
    "printf "*"| $build/src/app/kestrin --headless")
      local home answer
      home=$(mktemp -d)
      answer=$(cd "$src" && HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
               timeout 60 bash -c "$line")
      rm -rf "$home"
      grep -q '"id":1,"ok"' <<<"$answer" || fail "$file" "the headless example answered: $answer" ;;
    "cd ui && "*)
      local script; script=$(grep -oE 'npm run [a-z]+' <<<"$line" | awk '{print $3}')
      if [ -n "$script" ]; then
        grep -q "\"$script\":" "$src/ui/package.json" || fail "$file" "no npm script $script"
      fi
      local testfile; testfile=$(grep -oE 'tests/[^ ]+\.test\.ts' <<<"$line")
      [ -z "$testfile" ] || [[ "$testfile" == *"<"* ]] || [ -f "$src/ui/$testfile" ] ||
        fail "$file" "no $testfile" ;;
    "~/"* | "$build/layout-pack/"*) ;;     # paths shown, not commands
    *)
      fail "$file" "a command this check does not know: $line" ;;
  esac
}

for doc in "$src/README.md" "$src"/docs/*.md; do
  while IFS= read -r line; do
    check_line "${doc#"$src"/}" "$line"
  done < <(code_lines "$doc")
done

if [ "$failures" -gt 0 ]; then
  echo "$failures command(s) in the documentation no longer run" >&2
  exit 1
fi
echo "every documented command checked"
