#!/usr/bin/env bash
# A package per firmware release: builds the Debian package and the portable .tar.gz into
# build-package/packages/, checks them with Debian's own tools, and flashes the image they carry
# into a simulated unit from the unpacked package, as a technician's machine would run it.
#   package.sh [IMAGE]   IMAGE goes in as DUZIZU.rad and names the version; without it the
#                        package carries no image (see the README for where to put one).
SETUP_BUILD=no
source "$(dirname "$0")/setup.sh"
install_missing dpkg-dev lintian desktop-file-utils file man-db

IMAGE=""
if [ $# -gt 1 ]; then echo "usage: $0 [IMAGE]" >&2; exit 2; fi
if [ $# -eq 1 ]; then
    IMAGE=$(realpath "$1")
    [ -f "$IMAGE" ] || { echo "package.sh: no such file: $1" >&2; exit 2; }
fi

OUT="$ROOT/build-package"
# A run that fails leaves no package behind: only a checked package may be installed.
WORK=""
SIM=""
finish() {
    local status=$?
    [ -n "$SIM" ] && kill "$SIM" 2>/dev/null
    [ -n "$WORK" ] && rm -rf "$WORK"
    [ "$status" -eq 0 ] || rm -rf "$OUT/packages"
    return "$status"
}
trap finish EXIT
# The package's tree builds the programs and the simulated unit its check runs, and neither the
# tests nor the benchmarks: CPack builds every target of the tree before it installs.
cmake -S "$ROOT" -B "$OUT" -DCMAKE_BUILD_TYPE=Release -DZIDARI_IMAGE="$IMAGE" \
    -DZIDARI_TESTS=OFF -DZIDARI_BENCH=OFF >/dev/null
cmake --build "$OUT" -j"$(nproc)" >"$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; exit 1; }
rm -rf "$OUT/packages"
(cd "$OUT" && cpack >"$OUT/cpack.log" 2>&1) || { cat "$OUT/cpack.log"; exit 1; }
DEB=$(ls "$OUT"/packages/*.deb)
TGZ=$(ls "$OUT"/packages/*.tar.gz)

echo "Checking $(basename "$DEB")"
# Lintian warns that it runs as root; that is all it may say besides its findings.
status=0
findings=$(lintian --fail-on error "$DEB" 2>&1) || status=$?
grep -v 'running with root privileges' <<<"$findings" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian found errors"; exit 1; }
desktop-file-validate "$ROOT/apps/zidari-update/zidari-update.desktop" \
    "$ROOT/apps/zidari-board/zidari-board.desktop"

# Unpacked into a temporary root, the program finds the image beside its real path, through the
# link in usr/bin, and flashes it into a simulated unit byte for byte.
WORK=$(mktemp -d)
dpkg-deb -x "$DEB" "$WORK/root"
CARRIED="$WORK/root/usr/lib/zidari-update/DUZIZU.rad"
if [ -n "$IMAGE" ]; then
    cmp -s "$IMAGE" "$CARRIED" || { echo "FAIL: the package does not carry the image"; exit 1; }
else
    [ ! -e "$CARRIED" ] || { echo "FAIL: a package without an image carries one"; exit 1; }
    # Where the README says a technician puts it.
    "$OUT/apps/zidari-sim/zidari-make-image" "$CARRIED" 20000
fi
"$OUT/apps/zidari-sim/zidari-sim" --link "$WORK/com" --no-pace --dump "$WORK/flash.bin" >"$WORK/sim.log" &
SIM=$!
for _ in $(seq 100); do [ -e "$WORK/com" ] && break; sleep 0.05; done
"$WORK/root/usr/bin/zidari-flash" --port "$WORK/com" --history "$WORK/history.jsonl" >"$WORK/run.log" ||
    { cat "$WORK/run.log"; echo "FAIL: the unpacked zidari-flash did not flash the unit"; exit 1; }
kill -TERM "$SIM" && wait "$SIM" || true
SIM=""
SIZE=$(stat -c %s "$CARRIED")
cmp -s -n "$SIZE" "$CARRIED" "$WORK/flash.bin" ||
    { echo "FAIL: the unit's flash does not hold the carried image"; exit 1; }

# The release engineer's program runs from the unpacked package, beside its manual page.
"$WORK/root/usr/bin/zidari-release" --version >/dev/null ||
    { echo "FAIL: the unpacked zidari-release does not run"; exit 1; }
# Every manual page renders as man shows it, without a warning; the guides come with them.
for page in zidari-update.1 zidari-flash.1 zidari-board.1 zidari-release.1 zidari-line.ini.5; do
    file="$WORK/root/usr/share/man/man${page##*.}/$page.gz"
    [ -f "$file" ] || { echo "FAIL: the package has no manual page $page"; exit 1; }
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$warnings"; echo "FAIL: the manual page $page warns"; exit 1; }
done
[ -f "$WORK/root/usr/share/doc/zidari-update/docs/service-bench.md" ] ||
    { echo "FAIL: the package has no guides"; exit 1; }

# The portable archive holds the same tree.
tar -xzf "$TGZ" -C "$WORK"
"$WORK"/zidari-update-*/bin/zidari-flash --version >/dev/null

echo "PASS: $(basename "$DEB") flashes its image ($SIZE bytes) from the unpacked package"
echo "$DEB"
echo "$TGZ"
