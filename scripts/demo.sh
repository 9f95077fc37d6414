#!/usr/bin/env bash
# The whole update on this machine: builds the program, writes a sample image "DUZIZU.rad"
# beside it, starts a simulated unit as COM1 and the program. With a display the window is
# yours to press "Start Programming"; without one it runs on Xvfb, the button is pressed for you,
# and screenshots of the start, the middle and the end are left in build/demo/.
#   --fast   the simulated line does not pace the bytes at 9600 bit/s
source "$(dirname "$0")/setup.sh"
install_missing imagemagick x11-utils

PACE=()
for arg in "$@"; do
    case "$arg" in
    --fast) PACE=(--no-pace) ;;
    *) echo "usage: $0 [--fast]" >&2; exit 2 ;;
    esac
done

OUT="$BUILD/demo"
rm -rf "$OUT" && mkdir -p "$OUT"
IMAGE="$BUILD/app/DUZIZU.rad"
"$BUILD/sim/zidari-make-image" "$IMAGE" 24576
BLOCKS=$(( ($(stat -c %s "$IMAGE") + 511) / 512 ))

"$BUILD/sim/zidari-sim" --link "$OUT/com1" --dump "$OUT/flash.bin" \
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

copies() { grep -c '"bytes":"C ' "$OUT/transcript.jsonl" 2>/dev/null || true; }
shot() { import -window root -crop 538x218+131+191 +repage "$OUT/$1.png"; echo "screenshot: $OUT/$1.png"; }

if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=:93
    Xvfb "$DISPLAY" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB=$!
    sleep 1
    "$BUILD/app/zidari-update" >"$OUT/program.log" 2>&1 &
    APP=$!
    WINDOW=$(xdotool search --sync --name "REVURO REZ Azadadiza" | head -1)
    sleep 0.5
    shot start
    # "Start Programming" is at 8, 184 and 145 x 25 in the window.
    xdotool mousemove --window "$WINDOW" 80 196 click 1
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
    "$BUILD/app/zidari-update" || echo "The program ended with status $?."
fi

kill -TERM "$SIM" && wait "$SIM" || true
tail -1 "$OUT/sim.log"
SIZE=$(stat -c %s "$IMAGE")
if [ -f "$OUT/flash.bin" ] && cmp -s -n "$SIZE" "$IMAGE" "$OUT/flash.bin"; then
    echo "PASS: the unit's flash holds DUZIZU.rad byte for byte ($SIZE bytes)"
else
    echo "FAIL: the unit's flash does not hold DUZIZU.rad"
    exit 1
fi
