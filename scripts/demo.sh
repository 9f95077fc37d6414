#!/usr/bin/env bash
# The whole update on this machine: builds the program, writes a sample image "DUZIZU.rad"
# beside it, starts a simulated unit as COM1 and the program. With a display the window is
# yours to press "Start Programming"; without one it runs on Xvfb, the button is pressed for you,
# and screenshots of the start, the middle and the end are left in build/demo/.
#   --fast   the simulated line does not pace the bytes at 9600 bit/s
#   --board  the station board instead: four simulated fixtures of a line (scripts/board-demo.sh)
source "$(dirname "$0")/setup.sh"
install_missing imagemagick x11-utils

PACE=()
for arg in "$@"; do
    case "$arg" in
    --fast) PACE=(--no-pace) ;;
    --board) exec bash "$(dirname "$0")/board-demo.sh" ;;
    *) echo "usage: $0 [--fast | --board]" >&2; exit 2 ;;
    esac
done

OUT="$BUILD/demo"
rm -rf "$OUT" && mkdir -p "$OUT"
IMAGE="$BUILD/apps/zidari-update/DUZIZU.rad"
"$BUILD/apps/zidari-sim/zidari-make-image" "$IMAGE" 24576
BLOCKS=$(( ($(stat -c %s "$IMAGE") + 511) / 512 ))

"$BUILD/apps/zidari-sim/zidari-sim" --link "$OUT/com1" --dump "$OUT/flash.bin" \
    --transcript "$OUT/transcript.jsonl" "${PACE[@]}" >"$OUT/sim.log" 2>&1 &
SIM=$!
XVFB=""
cleanup() {
    kill "$SIM" 2>/dev/null || true
    [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "$OUT/com1" ] && break; sleep 0.05; done
export ZIDARI_COM1="$OUT/com1"
# The program's record of the run stays with the demo.
export XDG_STATE_HOME="$OUT/state"

copies() { grep -c '"bytes":"C ' "$OUT/transcript.jsonl" 2>/dev/null || true; }
# "x y width height" of a control (or of Form1, the window) as the window's design has it.
designed() {
    awk -v name="$1" '/<widget / { mine = index($0, "name=\"" name "\"") > 0 }
        mine && /name="geometry"/ { gsub(/<[^>]*>/, " "); print $1, $2, $3, $4; exit }' \
        "$ROOT/apps/zidari-update/form1.ui"
}
read -r _ _ FORM_W FORM_H <<<"$(designed Form1)"
read -r BUTTON_X BUTTON_Y BUTTON_W BUTTON_H <<<"$(designed Button1)"
shot() {
    eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
    import -window root -crop "${FORM_W}x${FORM_H}+${X}+${Y}" +repage "$OUT/$1.png"
    echo "screenshot: $OUT/$1.png"
}

if [ -z "${DISPLAY:-}" ]; then
    start_xvfb 800x600 "$OUT"
    "$BUILD/apps/zidari-update/zidari-update" >"$OUT/program.log" 2>&1 &
    APP=$!
    WINDOW=$(xdotool search --sync --name "REVURO REZ Azadadiza" | head -1)
    sleep 0.5
    shot start
    xdotool mousemove --window "$WINDOW" $((BUTTON_X + BUTTON_W / 2)) $((BUTTON_Y + BUTTON_H / 2)) \
        click 1
    echo "Programming $BLOCKS blocks..."
    last=""; idle=0; halfway=""
    while kill -0 "$APP" 2>/dev/null; do
        sleep 0.5
        n=$(copies)
        if [ -z "$halfway" ] && [ "${n:-0}" -ge $((BLOCKS / 2)) ]; then shot halfway; halfway=1; fi
        size=$(stat -c %s "$OUT/transcript.jsonl" 2>/dev/null || echo 0)
        if [ "$size" = "$last" ]; then idle=$((idle + 1)); else idle=0; last=$size; fi
        # The run is over when the unit has heard nothing for three seconds.
        [ $idle -ge 6 ] && break
    done
    shot end
    kill "$APP" 2>/dev/null || true
else
    echo "Press \"Start Programming\" in the window; close it when you are done."
    "$BUILD/apps/zidari-update/zidari-update" || echo "The program ended with status $?."
fi

kill -TERM "$SIM" && wait "$SIM" || true
tail -1 "$OUT/sim.log"
SIZE=$(stat -c %s "$IMAGE")
if [ -f "$OUT/flash.bin" ] && cmp -s -n "$SIZE" "$IMAGE" "$OUT/flash.bin"; then
    echo "The run's record: $XDG_STATE_HOME/zidari-update/history.jsonl"
    echo "PASS: the unit's flash holds DUZIZU.rad byte for byte ($SIZE bytes)"
else
    echo "FAIL: the unit's flash does not hold DUZIZU.rad"
    exit 1
fi
