#!/usr/bin/env bash
# The browser test programs where the browser must run (CI, or
# QV_REQUIRE_BROWSER=1 as ./dev test sets it) but Chromium is missing: they
# fail with a line naming what is missing. QV_REQUIRE_BROWSER=0 lets them
# skip.
set -uo pipefail
missing="/nonexistent/chromium"
status=0
check() {
  local want_fail="$1" program="$2"
  shift 2
  local out rc
  out="$(env -u CI -u QV_REQUIRE_BROWSER "$@" QUORVALENT_CHROMIUM_PATH="$missing" \
    "$program" 2>&1)"
  rc=$?
  local name
  name="$(basename "$program") with $*"
  if [ "$want_fail" = yes ] && [ "$rc" -eq 0 ]; then
    echo "FAIL: $name passed without Chromium" >&2
    status=1
  elif [ "$want_fail" = no ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: $name failed (exit $rc) where it may skip" >&2
    status=1
  fi
  if ! grep -q "no Chromium at $missing" <<<"$out"; then
    echo "FAIL: $name never said what is missing" >&2
    status=1
  fi
}
for program in "$@"; do
  check yes "$program" QV_REQUIRE_BROWSER=1
done
check yes "$1" CI=true
check no "$1" CI=true QV_REQUIRE_BROWSER=0
check no "$1"
[ "$status" -eq 0 ] && echo "ok"
exit "$status"
