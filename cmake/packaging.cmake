# The Debian package of the installed tree: `cpack -G DEB` in the build tree
# gives vesk-python_<version>_<arch>.deb, installed under /usr.
get_filename_component(_vesk_python_prefix "${VESK_PYTHON_LIBRARY_DIR}" DIRECTORY)

set(CPACK_PACKAGE_NAME "vesk-python")
set(CPACK_PACKAGE_VENDOR "vesk")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Python 3.13 language extension for vesk host applications")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Without debugging data: a fraction of the size, and quick to compress.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vesk developers <dev@vesk.invalid>")
# The extended description, below the summary.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The host runtime libvesk.so with its headers and the CMake package
find_package(vesk), the language extension libvesk_python.so that host
applications load to evaluate Python and use Python modules as host modules,
and vesk-host, a Python front end over it.
.
The extension embeds CPython 3.13 from
${_vesk_python_prefix} (libpython3.13.so.1.0 in
${VESK_PYTHON_LIBRARY_DIR}), which does not come from Debian and so is
no dependency of this package: that CPython must be installed there.")
# Debian's libraries the binaries link (libfmt, the C and C++
# runtimes), as dpkg-shlibdeps finds them; libpython is left out above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${VESK_PYTHON_LIBRARY_DIR}")
# Host applications that include the runtime's headers need its ordered maps.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libtsl-ordered-map-dev")

include(CPack)
