# Locates CPython 3.13 (headers and libpython3.13.so) for embedding and
# defines the imported target vesk::python.
#
# Looked for, in order: VESK_PYTHON_PREFIX (cache variable), the pyenv
# installation this project's machines carry, python3.13-config on PATH,
# then CMake's own FindPython3.

set(VESK_PYTHON_PREFIX "" CACHE PATH "Prefix of a CPython 3.13 installation to embed")

function(_vesk_python_from_prefix prefix)
  find_path(_vesk_py_include Python.h
    PATHS "${prefix}/include/python3.13" NO_DEFAULT_PATH)
  find_library(_vesk_py_library NAMES python3.13
    PATHS "${prefix}/lib" NO_DEFAULT_PATH)
  if(_vesk_py_include AND _vesk_py_library)
    set(VESK_PYTHON_INCLUDE_DIR "${_vesk_py_include}" PARENT_SCOPE)
    set(VESK_PYTHON_LIBRARY "${_vesk_py_library}" PARENT_SCOPE)
  endif()
  unset(_vesk_py_include CACHE)
  unset(_vesk_py_library CACHE)
endfunction()

set(_vesk_candidates "${VESK_PYTHON_PREFIX}" "/root/.pyenv/versions/3.13.0")
find_program(_vesk_py_config python3.13-config)
if(_vesk_py_config)
  execute_process(COMMAND "${_vesk_py_config}" --prefix
    OUTPUT_VARIABLE _vesk_cfg_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _vesk_cfg_rc ERROR_QUIET)
  if(_vesk_cfg_rc EQUAL 0)
    list(APPEND _vesk_candidates "${_vesk_cfg_prefix}")
  endif()
endif()

foreach(_prefix IN LISTS _vesk_candidates)
  if(_prefix AND NOT VESK_PYTHON_LIBRARY)
    _vesk_python_from_prefix("${_prefix}")
  endif()
endforeach()

if(NOT VESK_PYTHON_LIBRARY)
  find_package(Python3 3.13 EXACT QUIET COMPONENTS Development.Embed)
  if(Python3_FOUND)
    set(VESK_PYTHON_INCLUDE_DIR "${Python3_INCLUDE_DIRS}")
    set(VESK_PYTHON_LIBRARY "${Python3_LIBRARIES}")
  endif()
endif()

if(NOT VESK_PYTHON_LIBRARY)
  message(FATAL_ERROR
    "CPython 3.13 with its shared library was not found. Looked in "
    "/root/.pyenv/versions/3.13.0, python3.13-config and CMake's FindPython3. "
    "Pass -DVESK_PYTHON_PREFIX=/path/to/python3.13 to name an installation.")
endif()

get_filename_component(VESK_PYTHON_LIBRARY_DIR "${VESK_PYTHON_LIBRARY}" DIRECTORY)
message(STATUS "Embedding CPython: ${VESK_PYTHON_LIBRARY} (headers ${VESK_PYTHON_INCLUDE_DIR})")

add_library(vesk_python_runtime SHARED IMPORTED GLOBAL)
set_target_properties(vesk_python_runtime PROPERTIES
  IMPORTED_LOCATION "${VESK_PYTHON_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VESK_PYTHON_INCLUDE_DIR}")
add_library(vesk::python ALIAS vesk_python_runtime)
# Binaries find libpython where it was found at build time.
set(CMAKE_BUILD_RPATH "${VESK_PYTHON_LIBRARY_DIR}")
set(CMAKE_INSTALL_RPATH "${VESK_PYTHON_LIBRARY_DIR}")
