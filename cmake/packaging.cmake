# Install rules for the documentation, and the Debian packages.
#
# Included at the end of the top CMakeLists.txt (the binary's and the formats library's own
# install rules are in src/). scripts/package.sh builds, packages and checks with lintian:
#
#   cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DIMGBATCH_TESTS=OFF
#   cmake --build build-pkg -j && (cd build-pkg && cpack -G DEB)
#
# Three packages, as Debian splits a program with a library:
#   imgbatch                    the tool, its man page and documentation (component "tool")
#   libimgbatch-formats1        the B15/TGF C library, libimgbatch-formats.so.1 ("library")
#   libimgbatch-formats-dev     its header, static library, .so link and pkg-config file
#                               ("development")
#
# The Maintainer and Homepage of all three, the changelog's signature and the copyright file's
# contact come from IMGBATCH_MAINTAINER and IMGBATCH_HOMEPAGE below, and nowhere else.

set(IMGBATCH_MAINTAINER "imgbatch maintainers <maintainers@imgbatch.invalid>"
    CACHE STRING "Maintainer of the Debian packages: Name <address>")
set(IMGBATCH_HOMEPAGE "https://imgbatch.invalid/"
    CACHE STRING "Homepage of the Debian packages")

set(_imgbatch_docs "${PROJECT_SOURCE_DIR}/docs")
set(_imgbatch_tool_package imgbatch)
set(_imgbatch_library_package libimgbatch-formats${PROJECT_VERSION_MAJOR})
set(_imgbatch_development_package libimgbatch-formats-dev)

find_program(IMGBATCH_GZIP gzip REQUIRED)

# gzip -9n: Debian wants documentation compressed at the highest level, and without the name and
# time stamp in the .gz, so that the package builds the same each time.
function(imgbatch_gzip source target)
  add_custom_command(
    OUTPUT "${target}"
    COMMAND "${IMGBATCH_GZIP}" -9 -n -c "${source}" > "${target}"
    DEPENDS "${source}"
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()

# The man page.
set(_imgbatch_man_gz "${PROJECT_BINARY_DIR}/imgbatch.1.gz")
imgbatch_gzip("${_imgbatch_docs}/imgbatch.1" "${_imgbatch_man_gz}")
install(FILES "${_imgbatch_man_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tool)

# The copyright file, in Debian's machine-readable format, made from LICENSE: the licence text
# above its line of dashes, its copyright line, and what it says of the linked libraries below
# them as the comment.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _imgbatch_license)
string(FIND "${_imgbatch_license}" "\n---" _imgbatch_rule)
string(SUBSTRING "${_imgbatch_license}" 0 ${_imgbatch_rule} _imgbatch_own)
string(SUBSTRING "${_imgbatch_license}" ${_imgbatch_rule} -1 _imgbatch_linked)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${_imgbatch_own}")
set(IMGBATCH_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${_imgbatch_own}" "Permission" _imgbatch_grant)
string(SUBSTRING "${_imgbatch_own}" ${_imgbatch_grant} -1 _imgbatch_own)
string(REGEX REPLACE "^\n*-+\n+" "" _imgbatch_linked "${_imgbatch_linked}")
# A field's continuation lines begin with a blank; an empty line is " .".
function(imgbatch_continuation text out)
  string(STRIP "${text}" text)
  string(REPLACE "\n" "\n " text " ${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
imgbatch_continuation("${_imgbatch_own}" IMGBATCH_LICENSE_TEXT)
imgbatch_continuation("${_imgbatch_linked}" IMGBATCH_LINKED_LICENCES)
set(_imgbatch_copyright "${PROJECT_BINARY_DIR}/copyright")
configure_file("${PROJECT_SOURCE_DIR}/debian/copyright.in" "${_imgbatch_copyright}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")

# The changelog, signed by the maintainer.
set(_imgbatch_changelog "${PROJECT_BINARY_DIR}/changelog")
set(_imgbatch_changelog_gz "${PROJECT_BINARY_DIR}/changelog.gz")
configure_file("${PROJECT_SOURCE_DIR}/debian/changelog.in" "${_imgbatch_changelog}" @ONLY)
imgbatch_gzip("${_imgbatch_changelog}" "${_imgbatch_changelog_gz}")
add_custom_target(imgbatch_compressed_docs ALL
  DEPENDS "${_imgbatch_man_gz}" "${_imgbatch_changelog_gz}")

# Every package has its copyright and changelog in /usr/share/doc/<package>.
foreach(_component IN ITEMS tool library development)
  install(FILES "${_imgbatch_copyright}" "${_imgbatch_changelog_gz}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_imgbatch_${_component}_package}"
    COMPONENT ${_component})
endforeach()

# The README and the format description with its pictures, in the tool's documentation folder as
# in the source tree, so that the README's links work in the installed copy too. (The licence is
# the copyright file.)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT tool)
install(FILES "${_imgbatch_docs}/formats.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs"
  COMPONENT tool)
file(GLOB _imgbatch_pictures "${_imgbatch_docs}/pictures/*.png")
install(FILES ${_imgbatch_pictures} DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs/pictures"
  COMPONENT tool)

# ---------------------------------------------------------------------------------------------
# CPack: the Debian packages.

set(CPACK_PACKAGE_NAME "imgbatch")
set(CPACK_PACKAGE_VENDOR "imgbatch")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${IMGBATCH_MAINTAINER}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "imgbatch")
# Each package's summary is the first line of its own description below. CPack puts a summary
# that differs from its default above every package's description, so it gets the default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${IMGBATCH_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${IMGBATCH_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends from the binaries' libraries (dpkg-shlibdeps, from dpkg-dev); the library's shlibs file
# for the programs built against it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "${_imgbatch_tool_package}")
# The tool opens the image library when its workers start instead of linking it, so
# dpkg-shlibdeps does not see it: its package goes into Depends as the library's shlibs file
# gives it (dpkg-shlibdeps adds the rest after it).
get_filename_component(_freeimage_dir "${FREEIMAGE_LIBRARY}" REALPATH)
get_filename_component(_freeimage_dir "${_freeimage_dir}" DIRECTORY)
set(_freeimage_depends "")
execute_process(COMMAND dpkg-query -S "${_freeimage_dir}/${FREEIMAGE_SONAME}"
  OUTPUT_VARIABLE _freeimage_owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE _freeimage_query)
if(_freeimage_query EQUAL 0 AND _freeimage_owner MATCHES "^([^:]+)(:[^:]+)?: ")
  set(_freeimage_package "${CMAKE_MATCH_1}")
  set(_freeimage_depends "${_freeimage_package}")
  file(GLOB _freeimage_shlibs "/var/lib/dpkg/info/${_freeimage_package}.shlibs"
    "/var/lib/dpkg/info/${_freeimage_package}:*.shlibs")
  string(REGEX MATCH "^lib(.+)\\.so\\.(.+)$" _soname_parts "${FREEIMAGE_SONAME}")
  set(_shlibs_key "lib${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ")
  foreach(_file IN LISTS _freeimage_shlibs)
    file(STRINGS "${_file}" _lines)
    foreach(_line IN LISTS _lines)
      string(FIND "${_line}" "${_shlibs_key}" _at)
      if(_at EQUAL 0)
        string(LENGTH "${_shlibs_key}" _key_length)
        string(SUBSTRING "${_line}" ${_key_length} -1 _freeimage_depends)
      endif()
    endforeach()
  endforeach()
endif()
if(_freeimage_depends STREQUAL "")
  message(WARNING "no Debian package found for ${FREEIMAGE_SONAME}: the tool's package will not depend on it")
endif()
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${_freeimage_depends}")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION "graphics")
# CPack puts each component's summary line first and indents the rest.
set(CPACK_COMPONENT_TOOL_DESCRIPTION "${PROJECT_DESCRIPTION}
imgbatch reads a list file and carries out its lines one after another as
conversion jobs: each line names an input image and its format, an output
image and its format, and a transparency value. BMP, ICO, JPEG, PNG, TIFF and
GIF are read and written through the FreeImage library; B15 (15-bit colour
with an ordered dither) and TGF (run-length coded, with 32 transparency
levels and premultiplied colour) by imgbatch itself. Jobs run side by side in
worker processes, with outputs committed in line order.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME "${_imgbatch_library_package}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION "libs")
# The symbols file: each exported function and the version that brought it (scripts/package.sh
# checks that it lists exactly what the library exports).
configure_file("${PROJECT_SOURCE_DIR}/debian/${_imgbatch_library_package}.symbols"
  "${PROJECT_BINARY_DIR}/deb-library/symbols" COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/deb-library/symbols")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "B15 and TGF image formats of imgbatch (shared library)
libimgbatch-formats reads and writes the two image formats of imgbatch on
plain 8-bit RGBA buffers: B15, 15-bit colour with an ordered dither, and
TGF, run-length coded with 32 transparency levels and premultiplied colour.
The files it writes are those that imgbatch writes for the same pixels.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${_imgbatch_development_package}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_imgbatch_library_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "B15 and TGF image formats of imgbatch (development files)
libimgbatch-formats reads and writes the two image formats of imgbatch on
plain 8-bit RGBA buffers: B15, 15-bit colour with an ordered dither, and
TGF, run-length coded with 32 transparency levels and premultiplied colour.
.
This package holds the C header, the static library and the pkg-config
file.")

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

# CPack 3.25 gives a package with a shared library maintainer scripts that run ldconfig; Debian
# runs it from a trigger instead. This script swaps the one for the other once the packages are
# built.
set(IMGBATCH_LIBRARY_PACKAGE "${_imgbatch_library_package}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/deb_ldconfig_trigger.cmake.in"
  "${PROJECT_BINARY_DIR}/deb_ldconfig_trigger.cmake" @ONLY)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_BINARY_DIR}/deb_ldconfig_trigger.cmake")

include(CPack)
