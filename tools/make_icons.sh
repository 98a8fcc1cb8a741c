#!/bin/sh
# Draws the application icon (a white microphone on a rounded indigo-to-teal square) and writes it
# as 8-bit RGBA PNGs at the four sizes the desktop entry installs. Run by hand from the
# repository's root after changing the drawing; the output in icons/ is committed.
# Needs ImageMagick 6 (Debian's imagemagick).
set -eu

out=${1:-icons}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The master drawing at 1024 px; every size is scaled down from it so that edges stay smooth.
convert -size 1024x1024 xc:none \
  \( -size 1024x1024 gradient:'#4338ca-#0d9488' \) \
  \( -size 1024x1024 xc:none -fill white -draw 'roundrectangle 40,40 983,983 210,210' \) \
  -delete 0 -alpha off -compose CopyOpacity -composite \
  -fill none -stroke white -strokewidth 56 \
  -draw 'path "M 332,470 L 332,500 A 180,180 0 0,0 692,500 L 692,470"' \
  -draw 'line 512,690 512,800' \
  -draw 'line 392,810 632,810' \
  -stroke none -fill white \
  -draw 'roundrectangle 417,210 607,610 95,95' \
  "$work/master.png"

for size in 32 128 256 512; do
  convert "$work/master.png" -filter Lanczos -resize "${size}x${size}" \
    -strip -depth 8 -define png:color-type=6 "PNG32:$out/vellamor-${size}.png"
done
