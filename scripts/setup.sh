# Sourced by the other scripts: installs what is missing on a Debian 12 machine (as root) and
# builds the project into build/. Quiet when everything is already there. A script that builds
# differently sets SETUP_BUILD=no before sourcing this.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"

PACKAGES=(g++ make cmake qt6-base-dev qt6-serialport-dev qt6-svg-dev qt6-qpa-plugins
          fonts-liberation2 xvfb xdotool pkg-config libasound2-dev
          libpq-dev postgresql tzdata openssl libssl-dev libengine-pkcs11-openssl softhsm2
          qt6-httpserver-dev qt6-websockets-dev libjs-chart.js chromium)

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

build() {
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    if ! cmake --build "$BUILD" -j"$(nproc)" >"$BUILD/build.log" 2>&1; then
        cat "$BUILD/build.log"
        echo "The build failed." >&2
        exit 1
    fi
    grep -E 'warning:' "$BUILD/build.log" || true
}

# Starts Xvfb with a screen of $1 (800x600, say) for the demos, on a display number no other X
# server holds (Xvfb picks it and tells it: another demo may be running); exports DISPLAY and
# sets XVFB to its process. $2: a folder for the display's number.
start_xvfb() {
    rm -f "$2/display"
    Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$2/display" >/dev/null 2>&1 &
    XVFB=$!
    for _ in $(seq 100); do [ -s "$2/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -1 "$2/display")"
}

install_missing "${PACKAGES[@]}"
[ "${SETUP_BUILD:-yes}" = no ] || build
