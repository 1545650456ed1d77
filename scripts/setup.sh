#!/usr/bin/env bash
# Installs what Pixmuter needs on Debian 12, builds it, then runs the program or the tests.
#   scripts/setup.sh run    install what is missing, build, start the window program
#   scripts/setup.sh test   install what is missing, build, run every test
# Run as root on a fresh machine (apt-get is called only for packages that are missing).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-test}"

build_pkgs=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libturbojpeg0-dev libjpeg62-turbo-dev
  libspng-dev libpng-dev libdeflate-dev zlib1g-dev
  libgif-dev libimagequant-dev
  libtiff-dev libjxr-dev libwebp-dev libheif-dev libjxl-dev
  fonts-wine
)
test_pkgs=(
  libgtest-dev
  imagemagick libjpeg-turbo-progs libtiff-tools webp libheif-examples libjxr-tools
  libjxl-tools libavif-bin libimage-exiftool-perl
  xvfb xauth desktop-file-utils appstream
  clang-14 libclang-rt-14-dev
)

pkgs=("${build_pkgs[@]}")
[ "$mode" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cd "$here"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

case "$mode" in
  run)
    exec ./build/pixmuter "${@:2}"
    ;;
  test)
    exec bash "$here/tests/run_all.sh"
    ;;
  *)
    echo "usage: scripts/setup.sh run|test" >&2
    exit 2
    ;;
esac
