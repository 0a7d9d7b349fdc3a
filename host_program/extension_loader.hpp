// Loading the language extension and bringing the host runtime up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vesk_host {

// libvesk_python.so in the directory of the running executable, or where an
// installed tree puts it (lib/vesk/ beside the executable's bin/).
std::filesystem::path default_extension_path();

// The entry points through which the program is a Python; null when the
// extension has none (then it only evaluates through module vesk.python).
struct program_entry_points {
  int (*start)(int argc, char** argv, int* exit_status) = nullptr;
  int (*run)() = nullptr;
};

struct opened_extension {
  void* library = nullptr;
  program_entry_points program;
};

// Loads the shared library for good; the text of the failure, if any.
std::variant<opened_extension, std::string> open_extension(const std::filesystem::path& path);

// Runs the start-up handlers level by level, then calls the extension's init
// entry point and, when it has one, its bind-API entry point. The text of
// the failure, if any.
std::optional<std::string> start_extension(const opened_extension& extension, const std::filesystem::path& path);

// Both steps.
std::optional<std::string> load_extension(const std::filesystem::path& path);

}  // namespace vesk_host
