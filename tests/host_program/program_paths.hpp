// The binaries under test, as the build passes them in.
#pragma once

#include <string>

namespace vesk_host_test {

inline const std::string host_program = VESK_HOST_PROGRAM;
inline const std::string fake_extension = VESK_FAKE_EXTENSION;
inline const std::string host_library = VESK_HOST_LIBRARY;

}  // namespace vesk_host_test
