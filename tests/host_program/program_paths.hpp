// The binaries under test, as the build passes them in.
#pragma once

#include <string>
#include <vector>

#include "test_support.hpp"

namespace vesk_host_test {

inline const std::string host_program = VESK_HOST_PROGRAM;
inline const std::string fake_extension = VESK_FAKE_EXTENSION;
inline const std::string host_library = VESK_HOST_LIBRARY;

// Runs vesk-host, with its own extension, on the arguments.
inline process_result run_host_program(std::vector<std::string> arguments, const process_options& options = {}) {
  arguments.insert(arguments.begin(), host_program);
  return run_process(arguments, options);
}

}  // namespace vesk_host_test
