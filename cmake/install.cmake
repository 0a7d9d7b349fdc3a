# Install rules and the CMake package `vesk`: the host runtime with its
# headers, the language extension with the folders it reads beside itself,
# and vesk-host. Run-time paths are relative ($ORIGIN), so an installed tree
# works wherever it is unpacked; only CPython is found where it was at build
# time, as it is not part of the tree.
#
#   bin/vesk-host
#   include/vesk/*.hpp
#   lib/libvesk.so
#   lib/vesk/libvesk_python.so, lib/vesk/site-packages/, lib/vesk/python3/lib/
#   lib/cmake/vesk/ (package configuration, version and exported targets)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VESK_INSTALL_EXTENSION_DIR "${CMAKE_INSTALL_LIBDIR}/vesk")
set(VESK_INSTALL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vesk")

# Relative paths between the installed folders, for run-time paths (folders
# given as absolute paths are taken as they are).
function(_vesk_relative out from to)
  foreach(dir from to)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
  endforeach()
  file(RELATIVE_PATH relative "${from}" "${to}")
  string(REGEX REPLACE "/$" "" relative "${relative}")
  if(relative STREQUAL "")
    set(relative ".")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

_vesk_relative(_vesk_bin_to_lib "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
_vesk_relative(_vesk_bin_to_extension "${CMAKE_INSTALL_BINDIR}" "${VESK_INSTALL_EXTENSION_DIR}")
_vesk_relative(_vesk_extension_to_lib "${VESK_INSTALL_EXTENSION_DIR}" "${CMAKE_INSTALL_LIBDIR}")

# The host runtime needs only Debian's libraries.
set_target_properties(vesk PROPERTIES EXPORT_NAME host INSTALL_RPATH "")
install(TARGETS vesk EXPORT vesk-targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/host/include/vesk" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.hpp")

if(TARGET vesk_python)
  # Host applications load the extension by its path and never link it; the
  # exported target only says where it is.
  add_library(vesk::python_extension ALIAS vesk_python)
  set_target_properties(vesk_python PROPERTIES
    EXPORT_NAME python_extension
    INSTALL_RPATH "$ORIGIN/${_vesk_extension_to_lib};${VESK_PYTHON_LIBRARY_DIR}")
  install(TARGETS vesk_python EXPORT vesk-targets LIBRARY DESTINATION "${VESK_INSTALL_EXTENSION_DIR}")
  # The extension puts the packages and zip archives found here on sys.path.
  install(DIRECTORY DESTINATION "${VESK_INSTALL_EXTENSION_DIR}/site-packages")
  install(DIRECTORY DESTINATION "${VESK_INSTALL_EXTENSION_DIR}/python3/lib")
endif()

if(TARGET vesk-host)
  set_target_properties(vesk-host PROPERTIES INSTALL_RPATH "$ORIGIN/${_vesk_bin_to_lib}")
  # Outside the build tree the extension is not beside the program.
  target_compile_definitions(vesk_host_program PUBLIC
    VESK_INSTALLED_EXTENSION="${_vesk_bin_to_extension}/libvesk_python.so")
  install(TARGETS vesk-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(EXPORT vesk-targets NAMESPACE vesk:: FILE vesk-targets.cmake DESTINATION "${VESK_INSTALL_CMAKE_DIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/vesk-config.cmake.in"
  "${PROJECT_BINARY_DIR}/vesk-config.cmake"
  INSTALL_DESTINATION "${VESK_INSTALL_CMAKE_DIR}"
  PATH_VARS VESK_INSTALL_EXTENSION_DIR)
# 0.x: a minor version may change the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/vesk-config-version.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/vesk-config.cmake" "${PROJECT_BINARY_DIR}/vesk-config-version.cmake"
  DESTINATION "${VESK_INSTALL_CMAKE_DIR}")
