# Install rules for the documentation, and the Debian package.
#
# Included at the end of the top CMakeLists.txt (the binary's own install rule is in
# src/CMakeLists.txt). Build and package from a build folder:
#
#   cmake -S . -B build-pkg -DIMGBATCH_TESTS=OFF && cmake --build build-pkg -j
#   (cd build-pkg && cpack -G DEB)          # -> build-pkg/imgbatch_<version>_<arch>.deb
#   dpkg-deb -I build-pkg/imgbatch_*.deb    # control fields, dependencies
#   dpkg-deb -c build-pkg/imgbatch_*.deb    # the files
#
# Set IMGBATCH_MAINTAINER on the cmake line to put a real name and address in the package.

include(GNUInstallDirs)

set(_imgbatch_docs "${PROJECT_SOURCE_DIR}/docs")

# The man page, compressed as Debian policy asks when gzip is there (man reads it either way).
# -n keeps the name and time stamp out of the .gz, so the package builds the same each time.
find_program(IMGBATCH_GZIP gzip)
if(IMGBATCH_GZIP)
  set(_imgbatch_man_gz "${PROJECT_BINARY_DIR}/imgbatch.1.gz")
  add_custom_command(
    OUTPUT "${_imgbatch_man_gz}"
    COMMAND "${IMGBATCH_GZIP}" -9 -n -c "${_imgbatch_docs}/imgbatch.1" > "${_imgbatch_man_gz}"
    DEPENDS "${_imgbatch_docs}/imgbatch.1"
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(imgbatch_man ALL DEPENDS "${_imgbatch_man_gz}")
  install(FILES "${_imgbatch_man_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
  install(FILES "${_imgbatch_docs}/imgbatch.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# README and licence, whichever exist, to share/doc/imgbatch (CMAKE_INSTALL_DOCDIR is
# share/doc/<project>), and the format description and pictures below it in docs/ as in the
# source tree, so that the README's links work in the installed copy too.
set(_imgbatch_doc_files "")
foreach(_name IN ITEMS README.md LICENSE LICENSE.md LICENSE.txt COPYING COPYING.md NOTICE
                       AUTHORS CHANGELOG.md NEWS.md)
  if(EXISTS "${PROJECT_SOURCE_DIR}/${_name}")
    list(APPEND _imgbatch_doc_files "${PROJECT_SOURCE_DIR}/${_name}")
  endif()
endforeach()
if(_imgbatch_doc_files)
  install(FILES ${_imgbatch_doc_files} DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
if(EXISTS "${_imgbatch_docs}/formats.md")
  install(FILES "${_imgbatch_docs}/formats.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs")
endif()
file(GLOB _imgbatch_pictures "${_imgbatch_docs}/pictures/*.png")
if(_imgbatch_pictures)
  install(FILES ${_imgbatch_pictures} DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs/pictures")
endif()

# ---------------------------------------------------------------------------------------------
# CPack: the Debian package.

set(IMGBATCH_MAINTAINER "imgbatch maintainers <imgbatch@example.invalid>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(CPACK_PACKAGE_NAME "imgbatch")
set(CPACK_PACKAGE_VENDOR "imgbatch")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${IMGBATCH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "imgbatch")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME "imgbatch")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # imgbatch_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${IMGBATCH_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The long text of the Description field; CPack puts the summary line above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "imgbatch reads a list file and carries out its lines one after another as
conversion jobs: each line names an input image and its format, an output
image and its format, and a transparency value. BMP, ICO, JPEG, PNG, TIFF and
GIF are read and written through the FreeImage library; B15 (15-bit colour
with an ordered dither) and TGF (run-length coded, with 32 transparency
levels and premultiplied colour) by imgbatch itself. Jobs run side by side in
worker processes, with outputs committed in line order.")

# The architecture as dpkg names it (amd64, arm64, ...), not as the compiler does.
find_program(IMGBATCH_DPKG dpkg)
if(IMGBATCH_DPKG)
  execute_process(
    COMMAND "${IMGBATCH_DPKG}" --print-architecture
    OUTPUT_VARIABLE _imgbatch_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _imgbatch_arch_result
    ERROR_QUIET)
  if(_imgbatch_arch_result EQUAL 0 AND _imgbatch_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_imgbatch_arch}")
  endif()
endif()

# Depends: worked out by dpkg-shlibdeps (from dpkg-dev) from the binary's libraries; without it,
# the libraries that the binary links, named by hand.
find_program(IMGBATCH_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(IMGBATCH_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): the Debian package gets a fixed "
                 "Depends line")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfreeimage3, libstdc++6, libc6")
endif()

include(CPack)
