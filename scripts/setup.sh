#!/usr/bin/env bash
# Installs what Pixmuter needs on Debian 12, builds it, then runs the program or the tests.
#   scripts/setup.sh run    install what is missing, build, start the window program
#   scripts/setup.sh test   install what is missing, build, run every test
#   scripts/setup.sh package  install what is missing, build build/pixmuter_<version>_<arch>.deb
# Run as root on a fresh machine (apt-get is called only for packages that are missing).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-test}"

build_pkgs=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libjpeg62-turbo-dev
  libspng-dev libdeflate-dev zlib1g-dev
  libgif-dev libimagequant-dev
  libtiff-dev libjxr-dev libwebp-dev libheif-dev libjxl-dev
  fonts-wine
)
test_pkgs=(
  libgtest-dev
  imagemagick libjpeg-turbo-progs libtiff-tools webp libheif-examples libjxr-tools libpng-tools bsdutils
  libjxl-tools libavif-bin libimage-exiftool-perl python3-pil
  xvfb xauth desktop-file-utils appstream librsvg2-bin man-db
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix googletest wine wine64
)
# Making the package (dpkg-shlibdeps and dpkg-buildflags come with dpkg-dev, CPack's DEB
# generator looks at files with `file`); the test command also checks it with lintian,
# installs it and runs it under Xvfb, its file managers' entries through GLib's parsers
# (python3-gi) and its completion in a real bash and zsh (tmux, bash-completion, zsh).
package_pkgs=(
  dpkg-dev file gzip
)
package_test_pkgs=(
  lintian shared-mime-info
  tmux bash-completion zsh python3-gi
)

pkgs=("${build_pkgs[@]}")
case "$mode" in
  test) pkgs+=("${test_pkgs[@]}" "${package_pkgs[@]}" "${package_test_pkgs[@]}") ;;
  package) pkgs+=("${package_pkgs[@]}") ;;
esac

source "$here/scripts/install-missing.sh"
install_missing setup "${pkgs[@]}"

cd "$here"
if [ "$mode" = package ]; then
  # A tree of its own with Debian's flags; the package lands in build/.
  deb="$(bash "$here/scripts/build-deb.sh" | tail -n 1)"
  echo "made $deb (install it with: apt install ./$deb)"
  exit 0
fi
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
    echo "usage: scripts/setup.sh run|test|package" >&2
    exit 2
    ;;
esac
