#!/usr/bin/env bash
# Builds Corvelle-VERSION-x64.msi (corvelle.wxs) with wixl from the Windows build's Corvelle.exe and the
# WebView2Loader.dll beside it. Without the loader (a build made without the WebView2 SDK) the program
# cannot show its page, so no installer is made and it says so.
# Usage: packaging/build-msi.sh BUILD_DIR OUT_DIR
set -euo pipefail

build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$root/windows/description.json")
program="$build/windows-x64/windows"

if [ ! -f "$program/Corvelle.exe" ] || [ ! -f "$program/WebView2Loader.dll" ]; then
  echo "no Corvelle.exe with WebView2Loader.dll in $program (made without mingw-w64 or the WebView2 SDK); the installer is left out" >&2
  exit 0
fi
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$program/Corvelle.exe" "$program/WebView2Loader.dll" "$root/windows/icons/corvelle.ico" "$stage/"
# wixl finds the files named in the source relative to its working directory.
(cd "$stage" && wixl --arch x64 --define "Version=$version" --output "$out/Corvelle-$version-x64.msi" "$here/corvelle.wxs")
