#!/usr/bin/env bash
# Builds the Debian package build/pixmuter_<version>_<arch>.deb: a tree of its own
# (build/deb, no tests) compiled with the flags dpkg-buildflags gives every Debian package
# (optimisation, hardening, reproducible paths), installed under /usr and packed by CPack,
# which asks dpkg-shlibdeps for the dependencies. Prints the package's path last.
# scripts/setup.sh package installs what this needs and then runs it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
tree=build/deb

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Build type None: the flags above and nothing of CMake's own on top.
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DPIXMUTER_TESTS=OFF -DPIXMUTER_GUI=ON "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$tree" >&2  # stdout carries only the path

rm -f "$tree"/pixmuter_*.deb
(cd "$tree" && cpack -G DEB >/dev/null)
debs=("$tree"/pixmuter_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "build-deb: cpack made no single package" >&2; exit 1; }
mv -f "${debs[0]}" build/
echo "build/$(basename "${debs[0]}")"
