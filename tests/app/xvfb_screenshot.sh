#!/usr/bin/env bash
# Starts the real program on a private Xvfb server, checks its window's title and size and
# keeps a screenshot of it. Exit 77 (skipped) when the X tools are missing.
set -uo pipefail
BIN=${1:?usage: xvfb_screenshot.sh TAVRIX_BINARY ARTIFACT_DIR}
ART=${2:?usage: xvfb_screenshot.sh TAVRIX_BINARY ARTIFACT_DIR}
TITLE="Panvera Tavrix V1.3 PUBLIC BETA"
CONVERT=/usr/bin/convert

for tool in Xvfb xwininfo xprop xwd; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x "$CONVERT" ] || { echo "SKIP: $CONVERT is not installed"; exit 77; }

WORK=$(mktemp -d)
XPID="" APID=""
cleanup() {
  [ -n "$APID" ] && kill "$APID" 2>/dev/null && wait "$APID" 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null && wait "$XPID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Xvfb picks a free display itself and tells us which.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XPID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { cat "$WORK/xvfb.log"; echo "SKIP: Xvfb did not start"; exit 77; }
export DISPLAY=":$(head -n1 "$WORK/display")"

# The program keeps its settings in the working directory: give it an empty one.
mkdir "$WORK/run"
(cd "$WORK/run" && exec env QT_QPA_PLATFORM=xcb "$BIN") >"$WORK/app.log" 2>&1 &
APID=$!

INFO=""
for _ in $(seq 200); do
  INFO=$(xwininfo -name "$TITLE" 2>/dev/null) && break
  kill -0 "$APID" 2>/dev/null || { cat "$WORK/app.log"; fail "the program ended early"; }
  sleep 0.1
done
[ -n "$INFO" ] || { cat "$WORK/app.log"; fail "no window named \"$TITLE\""; }
sleep 1  # let it paint

field() { echo "$INFO" | sed -n "s/^ *$1: *\(-\?[0-9]*\).*/\1/p"; }
W=$(field Width) H=$(field Height) X=$(field "Absolute upper-left X") Y=$(field "Absolute upper-left Y")
ID=$(echo "$INFO" | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
NAME=$(xprop -id "$ID" _NET_WM_NAME | sed -n 's/.*= "\(.*\)"$/\1/p')

mkdir -p "$ART"
xwd -root -silent | "$CONVERT" xwd:- "png:$ART/tavrix-screen.png" || fail "no screenshot"
"$CONVERT" "$ART/tavrix-screen.png" -crop "${W}x${H}+${X}+${Y}" +repage "png:$ART/tavrix-window.png" ||
  fail "cannot cut the window out of the screenshot"
COLOURS=$("$CONVERT" "$ART/tavrix-window.png" -format %k info:)
echo "window $ID \"$NAME\" ${W}x${H}+${X}+${Y}, $COLOURS colours; screenshot in $ART/tavrix-window.png"

[ "$NAME" = "$TITLE" ] || fail "title is \"$NAME\""
[ "$W" = 599 ] && [ "$H" = 522 ] || fail "size is ${W}x${H}, not 599x522"
[ "$COLOURS" -gt 8 ] || fail "the window looks blank ($COLOURS colours)"
kill -0 "$APID" 2>/dev/null || fail "the program ended"
exit 0
