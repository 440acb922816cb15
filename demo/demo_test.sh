#!/usr/bin/env bash
# scripts/demo without a display, on this build's programs: the first run installs build 1
# through the page and ends ready with a PNG screenshot; --publish-next puts out the next build on
# a higher seq, adding only the two pieces it changes; the run after it keeps the store and the
# install, and its page offers that build as an update.
#   demo_test.sh <build folder> <scratch folder>
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export CORBELWICK_DEMO_PREBUILT=$1 CORBELWICK_DEMO_DIR=$2
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$CORBELWICK_DEMO_DIR"

# Runs the demo and checks that it names a PNG screenshot and that the page said $1.
run_demo() {
  local out shot
  out=$("$source_dir/scripts/demo")
  echo "$out"
  shot=$(sed -n 's/^screenshot: //p' <<<"$out")
  if [[ -z $shot || "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]]; then
    echo "FAIL: no PNG screenshot named" >&2
    exit 1
  fi
  if ! grep -qxF "$1" <<<"$out"; then
    echo "FAIL: the demo did not report: $1" >&2
    exit 1
  fi
}

run_demo "demo: the page says Ready to play"

out=$("$source_dir/scripts/demo" --publish-next)
echo "$out"
if [[ "$(<"$CORBELWICK_DEMO_DIR/seq")" != 2 ||
      ! -s $CORBELWICK_DEMO_DIR/store/ue5/builds/win-x64/demo-2/manifest.json.gz ]]; then
  echo "FAIL: --publish-next did not publish build 2" >&2
  exit 1
fi
if ! grep -qE '^  added chunks 2, stored bytes [0-9]+ ' <<<"$out"; then
  echo "FAIL: --publish-next does not say that it added the two changed pieces" >&2
  exit 1
fi

run_demo 'demo: the page says "Update available"'
if [[ "$(<"$CORBELWICK_DEMO_DIR/seq")" != 2 ]]; then
  echo "FAIL: the second run published build 1 again" >&2
  exit 1
fi
echo "PASS"
