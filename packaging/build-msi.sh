#!/usr/bin/env bash
# Builds Corvelle-VERSION-x64.msi (corvelle.wxs) with wixl from the Windows build's Corvelle.exe and the
# WebView2Loader.dll beside it (or those in PROGRAM_DIR: build.sh passes the signed ones). Without the
# loader (a build made without the WebView2 SDK) the program cannot show its page, so no installer is made
# and it says so.
# Usage: packaging/build-msi.sh BUILD_DIR OUT_DIR [PROGRAM_DIR]
set -euo pipefail

build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$root/windows/description.json")
program=${3:-$build/windows-x64/windows}

if [ ! -f "$program/Corvelle.exe" ] || [ ! -f "$program/WebView2Loader.dll" ]; then
  echo "no Corvelle.exe with WebView2Loader.dll in $program (made without mingw-w64 or the WebView2 SDK); the installer is left out" >&2
  exit 0
fi
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$program/Corvelle.exe" "$program/WebView2Loader.dll" "$root/windows/icons/corvelle.ico" "$stage/"
# wixl finds the files named in the source relative to its working directory.
msi="$out/Corvelle-$version-x64.msi"
(cd "$stage" && wixl --arch x64 --define "Version=$version" --output "$msi" "$here/corvelle.wxs")
# A rebuilt installer of the same version (a fix re-released) replaces the installed one: the upgrade
# search includes this very version (VersionMaxInclusive, 512, beside MigrateFeatures, 1). Its key holds
# the attributes, so the row is replaced rather than updated.
upgrade_code=$(sed -n 's/.*UpgradeCode="\([^"]*\)".*/\1/p' "$here/corvelle.wxs" | tr a-f A-F)
msibuild "$msi" \
  -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('{$upgrade_code}', '$version', 513, 'WIX_UPGRADE_DETECTED')"
