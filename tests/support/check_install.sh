#!/usr/bin/env bash
# Installs the build into a scratch prefix: exactly the program, the applications launcher and the
# icon land there, the launcher starts the installed program's tray and the desktop's validator
# accepts it.
set -u
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "$1"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"

installed="$(cd "$prefix" && find . \( -type f -o -type l \) | sort)"
expected="$(printf '%s\n' ./bin/KestrovaAgent ./share/applications/kestrova.desktop \
  ./share/icons/hicolor/scalable/apps/kestrova.svg)"
[ "$installed" = "$expected" ] || fail "installed files differ: $installed"
[ -x "$prefix/bin/KestrovaAgent" ] || fail "the program is not executable"

launcher="$prefix/share/applications/kestrova.desktop"
grep -qxF "Exec=\"$prefix/bin/KestrovaAgent\" --menu-bar" "$launcher" || fail "Exec: $(grep ^Exec= "$launcher")"
grep -qxF "TryExec=$prefix/bin/KestrovaAgent" "$launcher" || fail "TryExec: $(grep ^TryExec= "$launcher")"
grep -qxF "Icon=kestrova" "$launcher" || fail "no Icon=kestrova"
if ! report="$(desktop-file-validate "$launcher" 2>&1)" || [ -n "$report" ]; then
  fail "desktop-file-validate: $report"
fi
grep -q "<svg" "$prefix/share/icons/hicolor/scalable/apps/kestrova.svg" || fail "the icon is not an SVG"
exit 0
