#!/bin/sh
# Rebuilds the art generator and rewrites the pictures in assets/.
# Needs g++, pkg-config and Qt 6 Gui development files (qt6-base-dev).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${TMPDIR:-/tmp}/tekervo-art-build
mkdir -p "$build" "$root/assets"
g++ -std=c++17 -O2 -fPIC -o "$build/make_art" "$here/make_art.cpp" \
    $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$build/make_art" "$root/assets"
