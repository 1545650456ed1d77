# The Debian package, made by `cpack -G DEB` from the install rules (scripts/build-deb.sh
# configures a tree for it with Debian's build flags). Dependencies are found by
# dpkg-shlibdeps from the libraries the executables link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pixmuter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Pixmuter developers")
set(CPACK_PACKAGE_CONTACT "The Pixmuter developers <developers@pixmuter.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image converter driven by drag and drop")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pixmuter.example.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window uses Wine's Tahoma when it is there, and Qt's default font otherwise.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-wine)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# CPack puts the summary first; this is the extended description alone.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Pixmuter converts image files to JPEG, PNG, GIF, BMP, TIFF, JPEG XR or ICO.
Choose a format, drop pictures from the file manager onto the window, and
each one is written beside its source with _Q added to its name. A grid
lists every file with its result, and totals count the files converted and
those that failed.
.
It reads JPEG, PNG, GIF, BMP, TIFF, JPEG XR, ICO, WebP, HEIC and AVIF,
recognising each file by its content. A result appears complete or not at
all, and sources are never touched. The command pixmuter-cli runs the same
conversions from scripts. The window's captions can be translated through
plain language files; English, French, German and Spanish are included.")

include(CPack)
