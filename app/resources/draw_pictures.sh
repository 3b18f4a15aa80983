#!/usr/bin/env bash
# Draws the language menu's flags and the application icon (run by hand; the PNGs are kept).
set -euo pipefail
cd "$(dirname "$0")"
C=/usr/bin/convert
mkdir -p flags icons
W=18 H=12
$C -size ${W}x${H} xc:'#012169' \
  -stroke white -strokewidth 3 -draw "line 0,0 17,11" -draw "line 0,11 17,0" \
  -stroke '#C8102E' -strokewidth 1 -draw "line 0,0 17,11" -draw "line 0,11 17,0" \
  -stroke none -fill white -draw "rectangle 7,0 10,11" -draw "rectangle 0,4 17,7" \
  -fill '#C8102E' -draw "rectangle 8,0 9,11" -draw "rectangle 0,5 17,6" flags/gb.png
$C -size ${W}x${H} xc:black -fill '#DD0000' -draw "rectangle 0,4 17,7" \
  -fill '#FFCE00' -draw "rectangle 0,8 17,11" flags/de.png
$C -size ${W}x${H} xc:'#BA0C2F' -fill white -draw "rectangle 4,0 7,11" -draw "rectangle 0,4 17,7" \
  -fill '#00205B' -draw "rectangle 5,0 6,11" -draw "rectangle 0,5 17,6" flags/no.png
$C -size ${W}x${H} xc:'#E30A17' -fill white -draw "circle 7,5.5 7,9" \
  -fill '#E30A17' -draw "circle 8,5.5 8,8.3" -fill white -draw "circle 12,5.5 12,6.8" flags/tr.png
$C -size ${W}x${H} xc:'#AA151B' -fill '#F1BF00' -draw "rectangle 0,3 17,8" flags/es.png
$C -size ${W}x${H} xc:'#DA291C' -fill '#046A38' -draw "rectangle 0,0 6,11" \
  -fill '#FFE900' -draw "circle 7,5.5 7,8.5" flags/pt.png
# The icon: a set-top box with its display and a lit lamp, on a blue tile.
for s in 16 32 48; do
  k=$(echo "scale=4; $s/48" | bc)
  p() { echo "$1 * $k" | bc; }
  $C -size ${s}x${s} xc:none -fill '#1F4E8C' -draw "roundrectangle 0,0 $((s-1)),$((s-1)) $(p 8),$(p 8)" \
    -fill '#D9DDE3' -draw "rectangle $(p 5),$(p 16) $(p 43),$(p 33)" \
    -fill '#2B2F36' -draw "rectangle $(p 5),$(p 33) $(p 43),$(p 36)" \
    -fill '#00C8FF' -draw "rectangle $(p 9),$(p 21) $(p 24),$(p 28)" \
    -fill '#32D74B' -draw "rectangle $(p 36),$(p 22) $(p 39),$(p 26)" icons/tavrix-$s.png
done
