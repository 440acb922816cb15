#!/usr/bin/env bash
# scripts/demo without a display, on this build's programs: one install through the page ends
# ready with a PNG screenshot, and --publish-next puts out the next build on a higher seq.
#   demo_test.sh <build folder> <scratch folder>
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export CORBELWICK_DEMO_PREBUILT=$1 CORBELWICK_DEMO_DIR=$2
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$CORBELWICK_DEMO_DIR"

out=$("$source_dir/scripts/demo")
echo "$out"
shot=$(sed -n 's/^screenshot: //p' <<<"$out")
if [[ -z $shot || "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]]; then
  echo "FAIL: no PNG screenshot named" >&2
  exit 1
fi

"$source_dir/scripts/demo" --publish-next
if [[ "$(<"$CORBELWICK_DEMO_DIR/seq")" != 2 ||
      ! -s $CORBELWICK_DEMO_DIR/store/ue5/builds/win-x64/demo-2/manifest.json.gz ]]; then
  echo "FAIL: --publish-next did not publish build 2" >&2
  exit 1
fi
echo "PASS"
