// What the install and package tests share: the build's tools and paths,
// and running one step of a build or a program in a folder of choice.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vesk_install_test {

using vesk_host_test::process_options;
using vesk_host_test::process_result;
using vesk_host_test::run_process;
using vesk_host_test::scratch_directory;

inline const std::string cmake = VESK_CMAKE;
inline const std::string cpack = VESK_CPACK;
inline const std::filesystem::path binary_dir = VESK_BINARY_DIR;
inline const std::filesystem::path source_dir = VESK_SOURCE_DIR;
// Relative to the install prefix.
inline const std::string library_dir = VESK_INSTALL_LIBDIR;
inline const std::string extension_dir = VESK_INSTALL_EXTENSION_DIR;

// Runs a step in `directory`; a configuration or a build may take a while
// on a busy machine, a hang still fails the test.
inline process_result run_in(const std::filesystem::path& directory, const std::vector<std::string>& arguments) {
  process_options options;
  options.directory = directory;
  options.deadline = std::chrono::minutes(5);
  // Nothing found through the environment: the tree finds its own.
  options.environment = {{"LD_LIBRARY_PATH", std::nullopt}, {"PYTHONPATH", std::nullopt}, {"PYTHONHOME", std::nullopt}};
  return run_process(arguments, options);
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An expression for vesk-host -e: the files of the libvesk libraries the
// process mapped, one a line, sorted.
inline const std::string loaded_vesk_libraries =
    "'\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') "
    "if l.split()[-1].rsplit('/', 1)[-1].startswith('libvesk')}))";

}  // namespace vesk_install_test
