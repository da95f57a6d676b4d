#!/usr/bin/env bash
# Draws the launcher's artwork: the six tray images, the bundle icons and the
# update page's images. Every picture is drawn here from plain shapes; the
# output is committed, so the build does not need ImageMagick.
# Usage: bash launcher/context/tools/draw-artwork.sh   (from the source root)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
tray_dir="$root/launcher/src/lib/icons"
bundle_dir="$root/launcher/context/shell/icons"
assets_dir="$root/launcher/context/src/assets"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$tray_dir" "$bundle_dir" "$assets_dir"

navy='#14234B'
# Small images are drawn 8 times larger and scaled down, which gives clean
# anti-aliased edges at 32 x 32.
big=256

# Writes a PNG with 8-bit RGBA pixels (colour type 6), no interlace and no
# time stamps, so that drawing twice gives the same bytes.
save() {  # save <input image> <output png> [extra convert options...]
  local in="$1" out="$2"; shift 2
  convert "$in" "$@" -strip -interlace none -define png:exclude-chunks=date,time \
    -define png:color-type=6 -define png:bit-depth=8 "PNG32:$out"
}

shrink() {  # shrink <big drawing> <output png> <size>
  save "$1" "$2" -filter Lanczos -resize "$3x$3"
}

# A ring with a gap and round ends, on a transparent w x h layer. Angles in
# degrees, clockwise from the right (y points down); the gap runs from <from>
# to <to>. (ImageMagick 6 closes stroked arcs, so the gap is cut out of a full
# ring and the ends are drawn as dots.)
open_ring() {  # open_ring <w> <h> <cx> <cy> <r> <stroke> <from> <to> <colour> <output>
  local w="$1" h="$2" cx="$3" cy="$4" r="$5" sw="$6" from="$7" to="$8" colour="$9" out="${10}"
  local wedge caps
  wedge="$(awk -v cx="$cx" -v cy="$cy" -v r="$r" -v sw="$sw" -v a0="$from" -v a1="$to" 'BEGIN {
    pi = atan2(0, -1); far = 2 * (r + sw); printf "polygon %.3f,%.3f", cx, cy
    for (a = a0; a <= a1 + 0.001; a += (a1 - a0) / 16)
      printf " %.3f,%.3f", cx + far * cos(a * pi / 180), cy + far * sin(a * pi / 180) }')"
  caps="$(awk -v cx="$cx" -v cy="$cy" -v r="$r" -v sw="$sw" -v a0="$from" -v a1="$to" 'BEGIN {
    pi = atan2(0, -1)
    for (i = 0; i < 2; i++) { a = (i ? a1 : a0) * pi / 180; x = cx + r * cos(a); y = cy + r * sin(a)
      printf "circle %.3f,%.3f %.3f,%.3f ", x, y, x + sw / 2, y } }')"
  convert -size "${w}x${h}" xc:none -fill none -stroke "$colour" -strokewidth "$sw" \
    -draw "circle $cx,$cy $(awk -v cx="$cx" -v r="$r" 'BEGIN { printf "%.3f", cx + r }'),$cy" \
    \( -size "${w}x${h}" xc:none -fill black -stroke none -draw "$wedge" \) -compose DstOut -composite \
    -compose Over -fill "$colour" -stroke none -draw "$caps" "$out"
}

# The logo mark: a thick ring open at the lower left around a dot, centred on a
# w x h canvas with the ring's outer diameter d.
logo() {  # logo <w> <h> <d> <colour> <output>
  local w="$1" h="$2" d="$3" colour="$4" out="$5" sw r
  sw="$(awk -v d="$d" 'BEGIN { printf "%.3f", d * 0.17 }')"
  r="$(awk -v d="$d" -v sw="$sw" 'BEGIN { printf "%.3f", d / 2 - sw / 2 }')"
  open_ring "$w" "$h" "$((w / 2))" "$((h / 2))" "$r" "$sw" 114 156 "$colour" "$work/ring.png"
  convert "$work/ring.png" -fill "$colour" -stroke none \
    -draw "$(awk -v w="$w" -v h="$h" -v d="$d" 'BEGIN { printf "circle %d,%d %.3f,%d", w/2, h/2, w/2 + d*0.16, h/2 }')" \
    "$out"
}

disc() {  # disc <colour> <output big drawing>
  convert -size "${big}x${big}" xc:none -fill "$1" -stroke none -draw "circle 128,128 128,6" "$2"
}

# launch: green disc, white play triangle (its centroid a little right of the
# disc's centre so it looks centred).
disc '#2E9E48' "$work/launch.png"
convert "$work/launch.png" -fill white -stroke white -strokewidth 10 \
  -draw "stroke-linejoin round polygon 100,74 100,182 190,128" "$work/launch.png"
shrink "$work/launch.png" "$tray_dir/launch.png" 32

# update: light-blue cloud, red arrow pointing down over it.
convert -size "${big}x${big}" xc:none -fill '#8FCBF2' -stroke none \
  -draw "circle 82,142 82,92" -draw "circle 136,110 136,44" -draw "circle 186,146 186,104" \
  -draw "roundrectangle 32,132 230,198 33,33" "$work/update.png"
convert "$work/update.png" -fill '#E0302A' -stroke none \
  -draw "rectangle 114,84 142,176" -draw "polygon 82,164 174,164 128,230" "$work/update.png"
shrink "$work/update.png" "$tray_dir/update.png" 32

# connect: blue disc, white ring, white arrow pointing up inside it.
disc '#1F6FD6' "$work/connect.png"
convert "$work/connect.png" -fill none -stroke white -strokewidth 16 -draw "circle 128,128 128,42" \
  -fill white -stroke none -draw "rectangle 116,112 140,182" -draw "polygon 84,120 172,120 128,70" \
  "$work/connect.png"
shrink "$work/connect.png" "$tray_dir/connect.png" 32

# disconnect: purple disc, white arrow pointing down and right into a corner.
disc '#7B3FBE' "$work/disconnect.png"
convert "$work/disconnect.png" -fill none -stroke white -strokewidth 20 \
  -draw "stroke-linecap round stroke-linejoin round polyline 186,110 186,186 110,186" \
  -draw "stroke-linecap round line 74,74 150,150" \
  -fill white -stroke none -draw "polygon 164,164 116,154 154,116" "$work/disconnect.png"
shrink "$work/disconnect.png" "$tray_dir/disconnect.png" 32

# quit: red disc, white power symbol (a ring open at the top and a bar).
disc '#D93025' "$work/quit.png"
open_ring "$big" "$big" 128 136 58 20 238 302 white "$work/power.png"
convert "$work/quit.png" "$work/power.png" -composite -fill none -stroke white -strokewidth 20 \
  -draw "stroke-linecap round line 128,58 128,126" "$work/quit.png"
shrink "$work/quit.png" "$tray_dir/quit.png" 32

# tray: the logo mark, dark navy on transparent.
logo "$big" "$big" 236 "$navy" "$work/tray.png"
shrink "$work/tray.png" "$tray_dir/tray.png" 32

# Bundle icons: the same mark; the 32 x 32 one is the tray picture.
cp "$tray_dir/tray.png" "$bundle_dir/32x32.png"
logo 1024 1024 944 "$navy" "$work/logo-1024.png"
for s in 16 48 128 256 512; do shrink "$work/logo-1024.png" "$work/logo-$s.png" "$s"; done
cp "$work/logo-128.png" "$bundle_dir/128x128.png"
cp "$work/logo-256.png" "$bundle_dir/128x128@2x.png"
png2icns "$bundle_dir/icon.icns" "$work/logo-16.png" "$bundle_dir/32x32.png" "$work/logo-48.png" \
  "$work/logo-128.png" "$work/logo-256.png" "$work/logo-512.png" >/dev/null
convert "$work/logo-16.png" "$bundle_dir/32x32.png" "$work/logo-48.png" "$work/logo-256.png" \
  -strip "$bundle_dir/icon.ico"

# Page images: the mark on the page's logo canvas and on a square canvas.
logo 1000 1064 920 "$navy" "$work/page-logo.png"
save "$work/page-logo.png" "$assets_dir/kalo.png" -filter Lanczos -resize 500x532
logo 1064 1064 920 "$navy" "$work/page-square.png"
save "$work/page-square.png" "$assets_dir/icon_square.png" -filter Lanczos -resize 532x532
