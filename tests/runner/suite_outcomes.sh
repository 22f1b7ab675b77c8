#!/bin/sh
# Lists the suites of the suite-outcomes program ($1) as the test programs'
# suites are listed for ctest (the script $3, run by the cmake $4), with the
# skip line ($2), runs them through ctest, and checks that ctest reports a
# passing suite as passed, one that skips itself as skipped, one that passes
# a case and skips another as passed, and one whose set-up failed as failed.
set -u
program=$1
skip_line=$2
lister=$3
cmake=${4:-cmake}
dir=$(mktemp -d "${TMPDIR:-/tmp}/morvane-suite-outcomes-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
: > "$dir/costs.txt"
"$cmake" -D PROGRAM="$program" -D OUTPUT="$dir/CTestTestfile.cmake" -D LABEL=runner -D SKIP_LINE="$skip_line" \
  -D COSTS="$dir/costs.txt" -P "$lister" || exit 1
out=$(cd "$dir" && ctest 2>&1)
status=0
expect() {
  if ! printf '%s\n' "$out" | grep -Eq "Test +#[0-9]+: $1 \.+ *$2"; then
    echo "ctest did not report $1 as $2"
    status=1
  fi
}
expect Passing "Passed"
expect SelfSkipping '\*\*\*Skipped'
expect PartlySkipping "Passed"
expect BrokenSetUp '\*\*\*Failed'
[ $status -eq 0 ] || printf '%s\n' "$out"
exit $status
