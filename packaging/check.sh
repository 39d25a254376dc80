#!/usr/bin/env bash
# Builds the packages into a scratch directory and checks them as an installer would see them: unpacked
# into a throwaway root, the systemd unit verified there, the service started from it, lintian without
# errors, and the Windows zip's contents and installer.
# Usage: QUILLET_WINDOWS_BUILT=ON|OFF QUILLET_WINDOWS_WEBVIEW2=ON|OFF packaging/check.sh BUILD_DIR
# (CTest sets both from the build: whether it makes the Windows program, and with the WebView2 SDK).
set -euo pipefail

build=$(realpath "$1")
# What the build makes must be packed; what it does not make is said, never passed over.
windows=${QUILLET_WINDOWS_BUILT:?QUILLET_WINDOWS_BUILT (ON or OFF) must say whether this build makes the Windows program}
webview2=${QUILLET_WINDOWS_WEBVIEW2:-OFF}
here=$(dirname "$(realpath "$0")")
scratch=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$here/build.sh" "$build" "$scratch/dist" >/dev/null 2>"$scratch/build.err" || fail "build.sh: $(cat "$scratch/build.err")"
version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$here/../windows/description.json")
arch=$(dpkg --print-architecture)
root="$scratch/root"
for name in corvelle quillet-service; do
  deb="$scratch/dist/${name}_${version}_${arch}.deb"
  [ -f "$deb" ] || fail "$deb was not built"
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb names another package"
  dpkg-deb -x "$deb" "$root"
done
echo "ok: both packages unpack"

for file in usr/bin/corvelle usr/bin/quillet-service; do
  [ -x "$root/$file" ] || fail "$file is missing or not executable"
done
for size in 16 24 32 48 64 256; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/com.orvane.corvelle.png"
  [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "icon $icon is not ${size}x${size}"
done
grep -qx 'Exec=corvelle' "$root/usr/share/applications/com.orvane.corvelle.desktop" || fail "desktop entry"
grep -qx 'Icon=com.orvane.corvelle' "$root/usr/share/applications/com.orvane.corvelle.desktop" || fail "desktop icon"
depends=$(dpkg-deb -f "$scratch/dist/corvelle_${version}_${arch}.deb" Depends)
[[ $depends == *libwebkit2gtk-4.1-0* ]] || fail "corvelle does not depend on the WebKitGTK runtime: $depends"
echo "ok: program, menu entry, six icons, WebKitGTK dependency ($depends)"

unit="$root/lib/systemd/system/quillet-service.service"
# The system's own units stand beside ours, as on an installed system; a setting it cannot read is only
# a warning to systemd-analyze, so any message at all fails the check.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
verified=$(systemd-analyze verify --root="$root" quillet-service.service 2>&1) || fail "systemd-analyze verify: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify: $verified"
for option in DynamicUser=yes StateDirectory=quillet-service ProtectSystem=strict NoNewPrivileges=yes \
              PrivateTmp=yes ProtectHome=yes 'ExecStart=/usr/bin/quillet-service serve --data-dir /var/lib/quillet-service'; do
  grep -qxF "$option" "$unit" || fail "the unit lacks $option"
done
# systemd's own rating of the sandbox, 0 (tight) to 10 (none), compared in tenths; the unit rates 1.2.
exposure=$(systemd-analyze security --offline=true --threshold=20 --root="$root" quillet-service.service 2>&1) ||
  fail "the unit's exposure is above 2: $(echo "$exposure" | tail -1)"
echo "ok: the unit verifies and is sandboxed ($(echo "$exposure" | grep -o 'exposure level.*' | head -1))"

# The packaged service starts as the unit starts it and makes its admin key at the first start.
data="$scratch/data"
"$root/usr/bin/quillet-service" serve --data-dir "$data" --port 0 > "$scratch/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on http://' "$scratch/service.out" && break
  sleep 0.1
done
url=$(sed -n 's|^listening on \(http://[^ ]*\)$|\1|p' "$scratch/service.out" | head -1)
[ -n "$url" ] || fail "the packaged service did not start: $(cat "$scratch/service.out")"
curl -fsS "$url/health" >/dev/null || fail "the packaged service does not answer $url/health"
[ "$(stat -c %a "$data/admin.key")" = 600 ] || fail "admin.key is not 0600"
admin_url=$(sed -n 's|^admin on \(http://[^ ]*\)$|\1|p' "$scratch/service.out" | head -1)
"$root/usr/bin/quillet-service" admin --url "$admin_url" --data-dir "$data" update show >/dev/null ||
  fail "the packaged admin command does not reach the admin listener at $admin_url"
echo "ok: the packaged service answers at $url, made its admin key and serves the admin interface at $admin_url"

lintian --fail-on error --no-tag-display-limit "$scratch"/dist/*.deb || fail "lintian reports errors"
echo "ok: lintian reports no errors"

program="$build/windows-x64/windows"
zip="$scratch/dist/Corvelle-${version}-windows-x64.zip"
if [ "$windows" = ON ]; then
  [ -f "$program/Corvelle.exe" ] || fail "this build makes the Windows program, but $program/Corvelle.exe is missing"
  [ -f "$zip" ] || fail "$zip was not built"
  expected="Corvelle.exe README.txt "
  if [ "$webview2" = ON ]; then
    [ -f "$program/WebView2Loader.dll" ] || fail "this build has the WebView2 SDK, but $program/WebView2Loader.dll is missing"
    expected="Corvelle.exe README.txt WebView2Loader.dll "
  fi
  listing=$(cd "$scratch" && cmake -E tar tf "$zip" | sort | tr '\n' ' ')
  [ "$listing" = "$expected" ] || fail "the zip holds: $listing"
  mkdir "$scratch/unzipped"
  (cd "$scratch/unzipped" && cmake -E tar xf "$zip")
  for file in $expected; do
    [ "$file" = README.txt ] || cmp -s "$scratch/unzipped/$file" "$program/$file" || fail "the zip's $file differs"
  done
  echo "ok: $(basename "$zip") holds $expected"
else
  echo "skipped: the Windows zip and installer (this build does not make the Windows program: no mingw-w64)"
fi

# The installer, read back as Windows Installer will read it (its round trip under Wine is the
# packages.installer test).
msi="$scratch/dist/Corvelle-${version}-x64.msi"
if [ "$windows" = ON ] && [ "$webview2" != ON ]; then
  echo "skipped: the installer (this build has no WebView2 SDK, so the program could not show its page)"
elif [ "$windows" = ON ]; then
  [ -f "$msi" ] || fail "$msi was not built"
  table() { msiinfo export "$msi" "$1" | tail -n +4 | tr -d '\r'; }
  property() { table Property | awk -F'\t' -v name="$1" '$1 == name { print $2 }'; }
  [ "$(property ProductName)" = Corvelle ] || fail "ProductName: $(property ProductName)"
  [ "$(property ProductVersion)" = "$version" ] || fail "ProductVersion: $(property ProductVersion)"
  [ "$(property Manufacturer)" = orvane ] || fail "Manufacturer: $(property Manufacturer)"
  [ "$(property UpgradeCode)" = '{6c1f7c1e-5d37-4a0e-9a43-2b8f0d6e4c15}' ] || fail "UpgradeCode: $(property UpgradeCode)"
  [ "$(property ARPPRODUCTICON)" = corvelle.ico ] || fail "no icon for the uninstall entry"
  # Per user (no ALLUSERS), for 64-bit Windows.
  [ -z "$(property ALLUSERS)" ] || fail "ALLUSERS is set: $(property ALLUSERS)"
  summary=$(msiinfo suminfo "$msi")
  grep -qx 'Template: x64;1033' <<<"$summary" || fail "not an x64 package: $summary"
  [ "$(table File | cut -f3 | sort | tr '\n' ' ')" = "Corvelle.exe WebView2Loader.dll " ] || fail "files: $(table File | cut -f3)"
  table Directory | grep -qP '^INSTALLDIR\tUserPrograms\tCorvelle$' || fail "not installed under Programs\\Corvelle"
  table Directory | grep -qP '^UserPrograms\tLocalAppDataFolder\tPrograms$' || fail "not under %LOCALAPPDATA%"
  table Shortcut | grep -qP '^CorvelleShortcut\tProgramMenuFolder\tCorvelle\t[^\t]*\t\[INSTALLDIR\]Corvelle\.exe\t([^\t]*\t){3}corvelle\.ico\t' ||
    fail "no Start-menu shortcut to Corvelle.exe with the icon: $(table Shortcut)"
  # Earlier versions and a rebuild of this one are replaced (VersionMaxInclusive 512 + MigrateFeatures 1).
  upgrade=$(table Upgrade | awk -F'\t' -v v="$version" 'tolower($1) == "{6c1f7c1e-5d37-4a0e-9a43-2b8f0d6e4c15}" && $2 == "" && $3 == v { print $5 }')
  [ "$upgrade" = 513 ] || fail "a rebuild of $version does not replace the installed one: $(table Upgrade)"
  # Without the WebView2 Runtime (per machine in the 32-bit view of HKLM, or per user) installing stops,
  # saying where to get it.
  for root in 1 2; do
    table RegLocator | grep -qP "^\w+\t$root\t(SOFTWARE|Software)\\\\Microsoft\\\\EdgeUpdate\\\\Clients\\\\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5\}\tpv\t2$" ||
      fail "no search for the WebView2 Runtime under root $root: $(table RegLocator)"
  done
  [ "$(table AppSearch | cut -f1 | sort | tr '\n' ' ')" = "WEBVIEW2_MACHINE WEBVIEW2_USER " ] || fail "AppSearch: $(table AppSearch)"
  table LaunchCondition | grep -qF 'https://developer.microsoft.com/microsoft-edge/webview2/' ||
    fail "no launch condition naming the runtime's download page: $(table LaunchCondition)"
  echo "ok: $(basename "$msi") installs Corvelle $version of orvane per user under %LOCALAPPDATA%\\Programs\\Corvelle"
fi


# Signing: unset, make package says once that it did not sign; with a throwaway certificate made here,
# Corvelle.exe (in the zip and the installer) and the installer verify against it.
if [ "$windows" = ON ]; then
  [ "$(grep -c '^not signed: ' "$scratch/build.err")" = 1 ] || fail "build.sh did not say once that it signed nothing: $(cat "$scratch/build.err")"
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Corvelle test signing" -days 1 \
    -keyout "$scratch/sign.key" -out "$scratch/sign.pem" 2>/dev/null
  QUILLET_SIGN_CERT="$scratch/sign.pem" QUILLET_SIGN_KEY="$scratch/sign.key" \
    "$here/build.sh" "$build" "$scratch/signed" >/dev/null 2>"$scratch/signed.err" || fail "signed build.sh: $(cat "$scratch/signed.err")"
  grep -q '^not signed' "$scratch/signed.err" && fail "build.sh says it did not sign though a certificate was given"
  mkdir "$scratch/signed-zip"
  (cd "$scratch/signed-zip" && cmake -E tar xf "$scratch/signed/Corvelle-${version}-windows-x64.zip")
  signed=("$scratch/signed-zip/Corvelle.exe")
  if [ "$webview2" = ON ]; then
    signed+=("$scratch/signed/Corvelle-${version}-x64.msi")
    msiextract -C "$scratch/signed-msi" "$scratch/signed/Corvelle-${version}-x64.msi" >/dev/null
    signed+=("$(find "$scratch/signed-msi" -name Corvelle.exe)")
  fi
  for file in "${signed[@]}"; do
    osslsigncode verify -CAfile "$scratch/sign.pem" -in "$file" >/dev/null 2>&1 || fail "$file does not verify against the test certificate"
  done
  echo "ok: signed with a test certificate: ${#signed[@]} files verify (osslsigncode)"
fi
