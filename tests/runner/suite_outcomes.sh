#!/bin/sh
# Runs the cases of the suite-outcomes program ($1) through ctest, with the
# skip line ($2) the test programs are discovered with, and checks that ctest
# reports a passing case as passed, a case that skips itself as skipped, and a
# case whose suite's set-up failed as failed.
set -u
program=$1
skip_line=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/morvane-suite-outcomes-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
for case in Passing.Passes SelfSkipping.SkipsItself BrokenSetUp.NeverRuns; do
  cat >> "$dir/CTestTestfile.cmake" <<EOT
add_test($case "$program" "--gtest_filter=$case")
set_tests_properties($case PROPERTIES SKIP_REGULAR_EXPRESSION "$skip_line")
EOT
done
out=$(cd "$dir" && ctest 2>&1)
status=0
expect() {
  if ! printf '%s\n' "$out" | grep -Eq "Test +#[0-9]+: $1 \.+ *$2"; then
    echo "ctest did not report $1 as $2"
    status=1
  fi
}
expect Passing.Passes "Passed"
expect SelfSkipping.SkipsItself '\*\*\*Skipped'
expect BrokenSetUp.NeverRuns '\*\*\*Failed'
[ $status -eq 0 ] || printf '%s\n' "$out"
exit $status
