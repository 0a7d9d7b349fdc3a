// Loading the language extension and bringing the host runtime up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk_host {

// libvesk_python.so in the directory of the running executable, or where an
// installed tree puts it (lib/vesk/ beside the executable's bin/).
std::filesystem::path default_extension_path();

// Loads the shared library for good, runs the start-up handlers level by
// level, then calls the extension's init entry point and, when it has one,
// its bind-API entry point. The text of the failure, if any.
std::optional<std::string> load_extension(const std::filesystem::path& path);

}  // namespace vesk_host
