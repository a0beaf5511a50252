#!/usr/bin/env bash
# An installed tree holds what a desktop needs to offer Pelso: the launcher entry (a mail handler whose Exec
# starts the installed program with the clicked link, for windows of the class it names) and the icon in
# the hicolor theme at the usual sizes.  installed_entry.sh PREFIX
set -euo pipefail
prefix=$1
entry=$prefix/share/applications/dev.pelso.mail.desktop
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$entry" ] || fail "no launcher entry at $entry"
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Exec)" = "$prefix/bin/pelso-desktop %u" ] || fail "Exec is '$(value Exec)'"
[ -x "$prefix/bin/pelso-desktop" ] || fail "the program the entry starts is not installed"
[ "$(value Type)" = Application ] || fail "Type is '$(value Type)'"
[ "$(value Name)" = Pelso ] || fail "Name is '$(value Name)'"
[ -n "$(value Comment)" ] || fail "no Comment"
[ "$(value MimeType)" = "x-scheme-handler/mailto;" ] || fail "MimeType is '$(value MimeType)'"
grep -q '^Categories=.*Email;' "$entry" || fail "not in the mail category"
[ "$(value StartupWMClass)" = Pelso ] || fail "StartupWMClass is '$(value StartupWMClass)'"
icon=$(value Icon)
for size in 16 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "no ${size}x${size} icon at $png"
  file "$png" | grep -q "PNG image data, $size x $size" || fail "$png is not a ${size}x${size} PNG: $(file "$png")"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
else
  echo "desktop-file-validate is not installed (scripts/bootstrap installs it); its check was skipped"
fi
echo ok
