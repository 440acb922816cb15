#!/usr/bin/env bash
# Renders logo.svg into ui/assets/corbelwick-logo.png (1593 x 400, RGBA, transparent ground) with
# Debian's rsvg-convert. The wordmark is set in the page's own Montserrat Alternates ExtraBold,
# unpacked from ui/assets (the renderer reads no WOFF2) into a fontconfig setup that sees only it.
# The PNG is committed, so only a change of the artwork needs this script.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
assets="$(cd "$here/../../ui/assets" && pwd)"
if ! command -v rsvg-convert >/dev/null || ! command -v woff2_decompress >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends librsvg2-bin woff2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/fonts"
cp "$assets/montserrat-alternates-800-latin.woff2" "$work/fonts/"
woff2_decompress "$work/fonts/montserrat-alternates-800-latin.woff2"
cat > "$work/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><dir>$work/fonts</dir><cachedir>$work/cache</cachedir></fontconfig>
CONF
FONTCONFIG_FILE="$work/fonts.conf" rsvg-convert --format=png --width=1593 --height=400 \
  --output="$assets/corbelwick-logo.png" "$here/logo.svg"
