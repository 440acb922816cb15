#!/usr/bin/env bash
# The sample game keeps the display choice it was started with in its GameUserSettings.ini, where
# the launcher's display row reads it back; a start without the four display arguments, or with
# one that is not valid, leaves the file as it was.
#   game_settings_test.sh <demo_game program> <scratch folder>
set -euo pipefail
game=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
unset DISPLAY WAYLAND_DISPLAY
export XDG_DATA_HOME=$scratch/data HOME=$scratch/home
file=$XDG_DATA_HOME/corbelwick/Saved/Config/Windows/GameUserSettings.ini
failed=0

# Starts the game with the given arguments and compares the file with the expected text
# (a missing file is the text "missing").
expect() {
  local name=$1 want=$2 got
  shift 2
  "$game" "$@" >"$scratch/out" 2>&1 || { echo "FAIL $name: the game ended with an error"; failed=1; return; }
  got=$(cat "$file" 2>/dev/null || echo missing)
  if [[ $got != "$want" ]]; then
    printf 'FAIL %s: the file holds\n%s\nnot\n%s\n' "$name" "$got" "$want"
    failed=1
  fi
}

section='[/Script/CorbelwickGame.CorbelwickGameUserSettings]'
windowed="$section
DisplayID=DP-2 (LG ULTRAGEAR)
DisplayIndex=1
FullscreenMode=2
ResolutionSizeX=1600
ResolutionSizeY=900
bWindowModeChosen=True"

expect "no arguments, no file" missing
expect "windowed on the second screen" "$windowed" \
  "-CorbelwickScreen=DP-2 (LG ULTRAGEAR)" -CorbelwickScreenIndex=1 -CorbelwickWindow=windowed -CorbelwickResolution=1600x900
grep -qx "display settings saved to $file" "$scratch/out" || { echo "FAIL: the game does not say where it saved"; failed=1; }
expect "no arguments keep the file" "$windowed"
expect "three of the four keep the file" "$windowed" -CorbelwickScreen=X -CorbelwickScreenIndex=0 -CorbelwickWindow=fullscreen
expect "an unknown mode keeps the file" "$windowed" \
  -CorbelwickScreen=X -CorbelwickScreenIndex=0 -CorbelwickWindow=Windowed -CorbelwickResolution=1280x720
expect "a size without its height keeps the file" "$windowed" \
  -CorbelwickScreen=X -CorbelwickScreenIndex=0 -CorbelwickWindow=windowed -CorbelwickResolution=1280x
expect "exclusive fullscreen, index -1" "$section
DisplayID=
DisplayIndex=-1
FullscreenMode=0
ResolutionSizeX=2560
ResolutionSizeY=1440
bWindowModeChosen=True" -CorbelwickScreen= -CorbelwickScreenIndex=-1 -CorbelwickWindow=fullscreen -CorbelwickResolution=2560x1440
expect "borderless" "$section
DisplayID=X
DisplayIndex=0
FullscreenMode=1
ResolutionSizeX=1920
ResolutionSizeY=1080
bWindowModeChosen=True" -CorbelwickScreen=X -CorbelwickScreenIndex=0 -CorbelwickWindow=borderless -CorbelwickResolution=1920x1080

unset XDG_DATA_HOME
file=$HOME/.local/share/corbelwick/Saved/Config/Windows/GameUserSettings.ini
expect "without XDG_DATA_HOME, under the home folder" "$windowed" \
  "-CorbelwickScreen=DP-2 (LG ULTRAGEAR)" -CorbelwickScreenIndex=1 -CorbelwickWindow=windowed -CorbelwickResolution=1600x900

((failed == 0)) && echo PASS
exit "$failed"
