#!/usr/bin/env bash
# Installs a build into a scratch /usr and checks what a desktop gets: the binary, a valid
# desktop entry named by the game's id, AppStream metadata that holds together with it, icons of
# the sizes their directories claim, and a manual page without warnings; and what a server gets:
# the room server, the page it serves, its manual page and a sandboxed system service.
# Usage: check_install.sh CMAKE BUILD_DIR GAMES_DIR APP_ID
set -euo pipefail

cmake=$1
build=$2
gamesdir=$3
app_id=$4

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$root/usr

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

share=$prefix/share
desktop=$share/applications/$app_id.desktop
metainfo=$share/metainfo/$app_id.metainfo.xml
manpage=$share/man/man6/tekervo.6.gz
server_manpage=$share/man/man6/tekervo-server.6.gz
unit=$prefix/lib/systemd/system/tekervo-server.service

[ -x "$prefix/$gamesdir/tekervo" ] || fail "no executable $gamesdir/tekervo"
[ -x "$prefix/$gamesdir/tekervo-server" ] || fail "no executable $gamesdir/tekervo-server"
# `make test` builds the page before it runs this.
for f in "$desktop" "$metainfo" "$manpage" "$server_manpage" "$unit" "$share/tekervo/tekervo.html" \
  "$share/doc/tekervo/copyright" "$share/doc/tekervo/changelog.gz"; do
  [ -s "$f" ] || fail "missing or empty ${f#"$prefix"/}"
done

# desktop-file-validate exits 0 on mere hints and warnings; a clean entry prints nothing.
if [ -f "$desktop" ]; then
  out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate failed"
  [ -z "$out" ] || fail "desktop-file-validate: $out"
  grep -qx 'Exec=tekervo' "$desktop" || fail "desktop entry does not start tekervo"
  grep -qx 'Icon=tekervo' "$desktop" || fail "desktop entry does not name the tekervo icon"
  categories=$(sed -n 's/^Categories=//p' "$desktop")
  for c in Game ArcadeGame; do
    [[ ";$categories" == *";$c;"* ]] || fail "desktop entry lacks category $c"
  done
fi

# The installed tree as a software centre reads it: the metadata, and the desktop entry its
# launchable names.
if [ -f "$metainfo" ]; then
  out=$(appstreamcli validate-tree --no-net "$root" 2>&1) || fail "appstreamcli validate-tree: $out"
fi

for size in 16 32 48; do
  icon=$share/icons/hicolor/${size}x${size}/apps/tekervo.png
  if [ -f "$icon" ]; then
    got=$(identify -format '%m %wx%h' "$icon")
    [ "$got" = "PNG ${size}x${size}" ] || fail "icon in ${size}x${size} is $got"
  else
    fail "no icon in ${size}x${size}"
  fi
done

# groff and man both exit 0 after warnings, so their error output is what counts. Both an ASCII
# and a UTF-8 terminal are tried: the Hungarian letters need a fallback on the former.
check_manpage() {
  local page=$1
  shift
  [ -f "$page" ] || return 0
  local locale err text section
  for locale in C C.UTF-8; do
    err=$(LC_ALL=$locale MANWIDTH=80 man -l --warnings=all "$page" 2>&1 >/dev/null) ||
      fail "man -l $(basename "$page") failed in $locale"
    [ -z "$err" ] || fail "man -l $(basename "$page") in $locale: $err"
  done
  err=$(zcat "$page" | groff -man -ww -z 2>&1) || fail "groff failed on $(basename "$page")"
  [ -z "$err" ] || fail "groff on $(basename "$page"): $err"
  text=$(zcat "$page" | LC_ALL=C.UTF-8 MANWIDTH=80 man -l - 2>/dev/null)
  for section in "$@"; do
    grep -qx "$section" <<<"$text" || fail "$(basename "$page") has no $section section"
  done
}
check_manpage "$manpage" NAME SYNOPSIS KEYS "GAME MODES" SCORING
check_manpage "$server_manpage" NAME SYNOPSIS OPTIONS SIGNALS SECURITY

# The service runs the installed server as a user of its own, sandboxed: systemd's own measure of
# its exposure must stay in its "OK" band (1.2 of 10 as written).
if [ -f "$unit" ]; then
  grep -qx "ExecStart=.*/$gamesdir/tekervo-server" "$unit" || fail "the service does not start the installed server"
  grep -qx 'DynamicUser=yes' "$unit" || fail "the service does not run as a user of its own"
  grep -q '^WantedBy=' "$unit" || fail "the service has no [Install] target"
  out=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1) ||
    fail "systemd-analyze security: $(tail -n 1 <<<"$out")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed files are complete and valid"
