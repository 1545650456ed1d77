# The libraries the engine's codecs are built on, found once for every build that
# compiles or links the engine (the product, tests/fuzz, bench). Linking the one
# interface target pixmuter-codec-libs brings them all.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# Metadata inflated within its limit as it streams (imaging/Metadata.cpp).
find_package(ZLIB REQUIRED)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(JXR REQUIRED IMPORTED_TARGET libjxr)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux libwebpmux)
pkg_check_modules(JXL REQUIRED IMPORTED_TARGET libjxl)
pkg_check_modules(IMAGEQUANT REQUIRED IMPORTED_TARGET imagequant)
find_package(GIF REQUIRED)
find_package(libheif REQUIRED)
find_package(Threads REQUIRED)
# libimagequant's threads are OpenMP's: with OpenMP the engine sets how many a worker
# process may use. Where the compiler has none (the fuzzing build), the quantizer keeps
# its own default.
find_package(OpenMP COMPONENTS CXX QUIET)

add_library(pixmuter-codec-libs INTERFACE)
target_link_libraries(pixmuter-codec-libs INTERFACE
  PkgConfig::LIBJPEG PkgConfig::SPNG PkgConfig::DEFLATE ZLIB::ZLIB PkgConfig::TIFF PkgConfig::JXR
  PkgConfig::WEBP PkgConfig::JXL PkgConfig::IMAGEQUANT GIF::GIF heif Threads::Threads)
if(OpenMP_CXX_FOUND)
  target_link_libraries(pixmuter-codec-libs INTERFACE OpenMP::OpenMP_CXX)
endif()
