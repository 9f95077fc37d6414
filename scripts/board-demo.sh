#!/usr/bin/env bash
# The station board at work (scripts/demo.sh --board): four simulated fixtures at 38400 bit/s,
# the third one's units faulty every other time, the fourth one slow to program, and an
# operator who plugs a unit in somewhere every few seconds. Without a display it runs on Xvfb,
# types the work order's prefix for you and leaves screenshots in build/board-demo/.
source "$(dirname "$0")/setup.sh"
install_missing imagemagick x11-utils

OUT="$BUILD/board-demo"
rm -rf "$OUT" && mkdir -p "$OUT"
IMAGE="$OUT/release-2.4.rad"
"$BUILD/apps/zidari-sim/zidari-make-image" "$IMAGE" 8192
export XDG_STATE_HOME="$OUT/state"

SIMS=()
faulty=()
for n in $(seq 1 2 99); do faulty+=(--faulty-unit "$n"); done
cleanup() {
    for pid in "${SIMS[@]}" ${BOARD:-} ${XVFB:-}; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
LINE="$OUT/line.ini"
printf '[line]\nname=Line 2 (demo)\nimage=%s\nbaud=38400\nverify=false\n' "$IMAGE" >"$LINE"
for n in 1 2 3 4; do
    extra=()
    [ "$n" = 3 ] && extra=("${faulty[@]}")
    [ "$n" = 4 ] && extra=(--program-ms 150)
    "$BUILD/apps/zidari-sim/zidari-sim" --link "$OUT/fixture$n" --units 100 "${extra[@]}" \
        >"$OUT/sim$n.log" 2>&1 &
    SIMS+=($!)
    printf '[fixture%d]\nname=Fixture %d\nport=%s\n' "$n" "$n" "$OUT/fixture$n" >>"$LINE"
done
for n in 1 2 3 4; do
    for _ in $(seq 100); do [ -e "$OUT/fixture$n" ] && break; sleep 0.05; done
done
# Fixture 2 starts empty: its unit comes later.
kill -USR1 "${SIMS[1]}"
# The operator at fixture n: the unit out, the next one in.
swap() {
    kill -USR1 "${SIMS[$1 - 1]}"
    sleep 0.5
    kill -USR2 "${SIMS[$1 - 1]}"
}

PREFIX=$(sha256sum "$IMAGE" | cut -c1-8)
if [ -z "${DISPLAY:-}" ]; then
    start_xvfb 1280x900 "$OUT"
    "$BUILD/apps/zidari-board/zidari-board" --line "$LINE" >"$OUT/board.log" 2>&1 &
    BOARD=$!
    WINDOW=$(xdotool search --sync --name "ZIDARI station board" | head -1)
    shot() {
        eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
        import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$OUT/$1.png"
        echo "screenshot: $OUT/$1.png"
    }
    sleep 1
    shot gate
    xdotool windowfocus --sync "$WINDOW" type "$PREFIX"
    xdotool key --window "$WINDOW" Return
    # Fixtures 1 and 3 give their first verdicts; fixture 4 is still programming its unit.
    sleep 6
    shot board
    echo "Units plugged in every few seconds for a minute ..."
    for round in $(seq 1 6); do
        for n in 1 2 3 4; do
            [ "$n" = 4 ] && [ $((round % 2)) = 1 ] && continue
            swap "$n"
            sleep 2
        done
    done
    sleep 6
    shot end
    kill "$BOARD" 2>/dev/null || true
else
    echo "Type $PREFIX into the board's gate to start the shift; close it when you are done."
    "$BUILD/apps/zidari-board/zidari-board" --line "$LINE" &
    BOARD=$!
    for round in $(seq 1 30); do
        sleep 3
        kill -0 "$BOARD" 2>/dev/null || break
        swap $(((round % 4) + 1))
    done
    wait "$BOARD" || true
fi

HISTORY="$XDG_STATE_HOME/zidari-update/history.jsonl"
flashed=$(grep -c '"outcome":"flashed"' "$HISTORY" || true)
failed=$(grep -vc '"outcome":"flashed"' "$HISTORY" || true)
echo "The shift's records: $HISTORY ($flashed flashed, $failed failed)"
if [ "${flashed:-0}" -ge 4 ] && [ "${failed:-0}" -ge 1 ]; then
    echo "PASS: every fixture flashed its units side by side, and the faulty units failed"
else
    echo "FAIL: the board did not flash as expected"
    exit 1
fi
