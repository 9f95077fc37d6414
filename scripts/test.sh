#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
source "$(dirname "$0")/setup.sh"
cd "$BUILD"
QT_QPA_PLATFORM=offscreen ctest -j2 --output-on-failure
