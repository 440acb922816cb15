#!/usr/bin/env bash
# Copies the page's four Latin-subset WOFF2 fonts and their licence texts into ui/assets from the
# npm packages pinned in package-lock.json. The copies are committed, so only a font change needs
# this script (and the npm registry).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
assets="$here/../../ui/assets"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$here/package.json" "$here/package-lock.json" "$work/"
npm ci --prefix "$work" --no-audit --no-fund --silent
m="$work/node_modules/@fontsource-variable/montserrat"
a="$work/node_modules/@fontsource/montserrat-alternates"
j="$work/node_modules/@fontsource/jost"
mkdir -p "$assets"
cp "$m/files/montserrat-latin-wght-normal.woff2" "$assets/montserrat-latin.woff2"
cp "$a/files/montserrat-alternates-latin-800-normal.woff2" "$assets/montserrat-alternates-800-latin.woff2"
cp "$j/files/jost-latin-600-normal.woff2" "$assets/jost-600.woff2"
cp "$j/files/jost-latin-800-normal.woff2" "$assets/jost-800.woff2"

# The packages' licence files open with one notice per source font file; the shipped text keeps
# the project's notice (year, authors, source repository) and the licence itself.
licence() {
  { sed -n '1s/\(([^)]*)\).*/\1/p' "$1"; sed '1d' "$1"; } > "$2"
}
licence "$m/LICENSE" "$assets/montserrat-OFL.txt"
licence "$a/LICENSE" "$assets/montserrat-alternates-OFL.txt"
licence "$j/LICENSE" "$assets/Jost-OFL.txt"
