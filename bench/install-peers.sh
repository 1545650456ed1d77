#!/usr/bin/env bash
# Installs the tools the benchmark measures Pixmuter against, and what the bench itself
# needs, from Debian 12. Idempotent: apt-get runs only when a package is missing.
# Pixmuter is never built on any of these; they are only measured (or draw the plot).
set -euo pipefail

pkgs=(
  # peers
  imagemagick graphicsmagick libvips-tools libjxr-tools
  # the WebP, AVIF and JPEG XL peers, and ffmpeg's SSIM filter for matching fidelity
  webp libheif-examples libjxl-tools ffmpeg
  # djpeg feeds JxrEncApp, which reads only BMP, PNM, TIFF and HDR
  libjpeg-turbo-progs
  # measuring: /usr/bin/time -v for wall time and peak memory; the counters of bench/overhead.py
  # (page faults by perf, system calls by strace)
  time linux-perf strace
  # the codec-limit harness and the Pixmuter build
  libbenchmark-dev cmake ninja-build g++ pkg-config
  # the driver (Debian's python3, standard library only) and the plot
  python3 gnuplot-nox
  # checksums, dpkg -x
  coreutils dpkg
)

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/install-missing.sh"
install_missing install-peers "${pkgs[@]}"
