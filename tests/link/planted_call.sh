#!/bin/sh
# Builds the planted-call twins in the build tree $1: the unit that calls only
# its own family must link; the one calling another family must fail on that
# family's symbol.
set -u
build=$1
if ! out=$(cmake --build "$build" --target morvane_planted_own_call 2>&1); then
  printf '%s\n' "$out"
  echo "the unit calling only its own family did not link"
  exit 1
fi
if out=$(cmake --build "$build" --target morvane_planted_cross_call 2>&1); then
  echo "a call from the Sentry family into the SigNoz family linked"
  exit 1
fi
if ! printf '%s\n' "$out" | grep -Eq "undefined (reference to|symbol:) .*SignozApiProcessor"; then
  printf '%s\n' "$out"
  echo "the cross-family link failed for another reason"
  exit 1
fi
echo "a call into another family's library is an undefined symbol"
