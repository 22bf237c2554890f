#!/usr/bin/env bash
# Installs the build into a temporary prefix as a packager would, validates the desktop entry, the AppStream
# metadata and the theme's icons, then starts the installed vyr (in the display that xvfb-run gives this script)
# until its local page runs, and checks that its window belongs to the entry.
# Arguments: the build folder, the application identifier, the version.
set -euo pipefail
build=$1 app_id=$2 version=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-install.XXXXXX")
vyr_pid=
cleanup() {
  if [[ -n $vyr_pid ]]; then kill "$vyr_pid" 2>/dev/null || true; wait "$vyr_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

share=$prefix/share
entry=$share/applications/$app_id.desktop
metainfo=$share/metainfo/$app_id.metainfo.xml
[[ -x $prefix/bin/vyr ]] || fail "bin/vyr is missing or not executable"
[[ -f $entry ]] || fail "the desktop entry is missing"
[[ -f $metainfo ]] || fail "the AppStream metadata is missing"

# Both validators print nothing for a file without fault, not even a hint.
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
[[ -z $out ]] || fail "desktop-file-validate: $out"
out=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) || fail "appstreamcli: $out"
grep -q 'Validation was successful' <<<"$out" || fail "appstreamcli: $out"
grep -qE '^[EWIP]: ' <<<"$out" && fail "appstreamcli: $out"

key() { sed -n "s/^$1=//p" "$entry"; }
[[ $(key Name) == Vyr ]] || fail "the entry's name is '$(key Name)'"
[[ $(key Exec) == vyr ]] || fail "the entry starts '$(key Exec)'"
[[ $(key Icon) == "$app_id" ]] || fail "the entry's icon is '$(key Icon)'"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata does not give version $version"

for size in 16 24 32 48 64 128 256; do
  icon=$share/icons/hicolor/${size}x${size}/apps/$app_id.png
  [[ -f $icon ]] || fail "no ${size}x${size} icon"
  got=$(identify -format '%m %wx%h' "$icon")
  [[ $got == "PNG ${size}x${size}" ]] || fail "the ${size}x${size} icon is $got"
done
svg=$share/icons/hicolor/scalable/apps/$app_id.svg
[[ -f $svg ]] || fail "no scalable icon"
[[ $(file --brief --mime-type "$svg") == image/svg+xml ]] || fail "the scalable icon is not an SVG"

# The installed program, alone in a home of its own: the local page's first call reads the saved server, which
# creates the data folder.
home=$work/home
mkdir -p "$home"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_STATE_HOME=$home/state "$prefix/bin/vyr" &
vyr_pid=$!

wait_for() {  # what, command...: polls the command for up to 60 s while vyr runs
  local what=$1; shift
  for _ in $(seq 600); do
    "$@" && return 0
    kill -0 "$vyr_pid" 2>/dev/null || fail "vyr ended while waiting for $what"
    sleep 0.1
  done
  fail "timed out waiting for $what"
}
wait_for "the local page" test -d "$home/data/$app_id"
window() { xdotool search --onlyvisible --name '^Vyr$' 2>/dev/null | head -n1; }
has_window() { [[ -n $(window) ]]; }
wait_for "the window" has_window

# WM_CLASS(STRING) = "instance", "class": the desktop matches the class with StartupWMClass.
wm_class=$(xprop -id "$(window)" WM_CLASS)
expected="WM_CLASS(STRING) = \"$app_id\", \"$(key StartupWMClass)\""
[[ $wm_class == "$expected" ]] || fail "the window's class is '$wm_class', the entry expects '$expected'"
echo "installed into $prefix; $wm_class"
