#!/bin/sh
# Opens one address in a headless Chromium with a throw-away profile: run_chromium.sh <url> <profile>
exec chromium --headless=new --no-sandbox --disable-gpu --no-first-run --no-default-browser-check \
  --user-data-dir="$2" --remote-debugging-port=0 "$1" >/dev/null 2>&1
