#!/usr/bin/env bash
# Draws the window icon set from the interface's product mark: one PNG per size under png/ (packed into
# the program) and the Windows icon group file corvelle.ico. Run it again whenever the mark changes and
# commit the results.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$here/../../shared/client/static
logo=${1:-$( [ -f "$client/public/logo.svg" ] && echo "$client/public/logo.svg" || echo "$client/logo.svg" )}
sizes=(16 24 32 48 64 256)

command -v rsvg-convert >/dev/null || { echo "make-icons: rsvg-convert missing (tools/deps.sh installs it)" >&2; exit 1; }
command -v convert >/dev/null || { echo "make-icons: ImageMagick missing (tools/deps.sh installs it)" >&2; exit 1; }
[ -f "$logo" ] || { echo "make-icons: no product mark at $logo" >&2; exit 1; }

mkdir -p "$here/png"
rm -f "$here"/png/*.png
for size in "${sizes[@]}"; do
  # Drawn afresh at every size (not scaled down from one bitmap), so small icons stay sharp.
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio "$logo" --output "$here/png/$size.png.tmp"
  # 32-bit RGBA, no time stamps: the same mark always gives the same bytes.
  convert "$here/png/$size.png.tmp" -strip -define png:color-type=6 -define png:exclude-chunks=date,time \
    "PNG32:$here/png/$size.png"
  rm "$here/png/$size.png.tmp"
done

inputs=()
for size in "${sizes[@]}"; do inputs+=("$here/png/$size.png"); done
convert "${inputs[@]}" "$here/corvelle.ico"
identify "$here/corvelle.ico"
