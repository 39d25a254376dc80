#!/usr/bin/env bash
# Builds the installable packages from a finished build:
#   corvelle_VERSION_amd64.deb        the desktop program (Linux), its menu entry and icons
#   quillet-service_VERSION_amd64.deb the service with its systemd unit
#   Corvelle-VERSION-windows-x64.zip  the Windows program, its WebView2 loader and a short README
#   Corvelle-VERSION-x64.msi          the same as a per-user installer (build-msi.sh)
# Corvelle.exe and the installer are signed when a certificate is given (sign.sh says how).
# Usage: packaging/build.sh BUILD_DIR OUT_DIR
set -euo pipefail

build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$root/windows/description.json")
arch=$(dpkg --print-architecture)
maintainer="orvane <packages@orvane.invalid>"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The shared libraries a binary needs, as package dependencies (dpkg-shlibdeps wants a debian/ tree).
depends_of() {
  mkdir -p "$work/shlibs/debian"
  printf 'Source: corvelle\n\nPackage: shlibs\nArchitecture: any\n' > "$work/shlibs/debian/control"
  (cd "$work/shlibs" && dpkg-shlibdeps -O -e"$1" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# Documentation every package carries: copyright and a compressed changelog (a native package's name).
add_docs() {
  local tree=$1 name=$2
  install -d "$tree/usr/share/doc/$name"
  install -m 0644 "$here/copyright" "$tree/usr/share/doc/$name/copyright"
  printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' "$name" "$version" "$version" \
    "$maintainer" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(stat -c %Y "$root/windows/description.json")}")" |
    gzip -9n > "$tree/usr/share/doc/$name/changelog.gz"
}

control() {
  local tree=$1 name=$2 depends=$3 section=$4 summary=$5 description=$6
  install -d "$tree/DEBIAN"
  local size
  size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
  cat > "$tree/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: $section
Priority: optional
Homepage: https://orvane.invalid/corvelle
Description: $summary
$description
CONTROL
}

# ---- corvelle: the desktop program ----
tree="$work/corvelle"
install -D -m 0755 "$build/windows/quillet-windows" "$tree/usr/bin/corvelle"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree/usr/bin/corvelle"
install -D -m 0644 "$here/corvelle.desktop" "$tree/usr/share/applications/com.orvane.corvelle.desktop"
for png in "$root"/windows/icons/png/*.png; do
  size=$(basename "$png" .png)
  install -D -m 0644 "$png" "$tree/usr/share/icons/hicolor/${size}x${size}/apps/com.orvane.corvelle.png"
done
add_docs "$tree" corvelle
control "$tree" corvelle "$(depends_of "$tree/usr/bin/corvelle")" editors \
  "plain-text documents synced across devices" \
  " Corvelle shows the account's documents (plain text, Markdown, task lists and
 spreadsheets) in one window, saves every change to the Quillet service a moment
 after typing stops, and takes in changes made on other devices at once."
dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/corvelle_${version}_${arch}.deb" >/dev/null

# ---- quillet-service: the service and its systemd unit ----
tree="$work/quillet-service"
install -D -m 0755 "$build/service/quillet-service" "$tree/usr/bin/quillet-service"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree/usr/bin/quillet-service"
install -D -m 0644 "$here/quillet-service.service" "$tree/lib/systemd/system/quillet-service.service"
add_docs "$tree" quillet-service
install -m 0644 "$here/README.service.txt" "$tree/usr/share/doc/quillet-service/README"
control "$tree" quillet-service "$(depends_of "$tree/usr/bin/quillet-service")" net \
  "service for Corvelle's synced plain-text documents" \
  " The Quillet service keeps accounts, documents, the shared clipboard, feedback
 and update rules for the Corvelle clients: an HTTP JSON interface and a
 WebSocket, with its data in SQLite. It runs as a systemd service under a user
 of its own, with its data in /var/lib/quillet-service."
dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/quillet-service_${version}_${arch}.deb" >/dev/null

# ---- the Windows program ----
program="$build/windows-x64/windows"
if [ -f "$program/Corvelle.exe" ]; then
  zipdir="$work/zip"
  mkdir -p "$zipdir"
  cp "$program/Corvelle.exe" "$zipdir/Corvelle.exe"
  sed 's/$/\r/' "$here/README.windows.txt" > "$zipdir/README.txt"
  files=(Corvelle.exe README.txt)
  if [ -f "$program/WebView2Loader.dll" ]; then
    cp "$program/WebView2Loader.dll" "$zipdir/"
    files+=(WebView2Loader.dll)
  else
    printf '\r\nThis build was made without the WebView2 SDK (no dotnet on the build machine): it has no web view,\r\nso it reports that on start and ends.\r\n' \
      >> "$zipdir/README.txt"
  fi
  # Signed before packing, so that the zip and the installer carry the same signed program.
  if [ -n "${QUILLET_SIGN_CERT:-}" ] && [ -n "${QUILLET_SIGN_KEY:-}" ]; then
    sign="$here/sign.sh"
  else
    echo "not signed: Corvelle.exe and the installer (set QUILLET_SIGN_CERT and QUILLET_SIGN_KEY to sign them)" >&2
    sign=true
  fi
  "$sign" "$zipdir/Corvelle.exe"
  rm -f "$out/Corvelle-${version}-windows-x64.zip"
  (cd "$zipdir" && cmake -E tar cf "$out/Corvelle-${version}-windows-x64.zip" --format=zip "${files[@]}")
  "$here/build-msi.sh" "$build" "$out" "$zipdir"
  msi="$out/Corvelle-${version}-x64.msi"
  if [ -f "$msi" ]; then "$sign" "$msi"; fi
else
  echo "no Windows program in $build (mingw-w64 missing?); the zip and the installer are left out" >&2
fi

ls -1 "$out"
