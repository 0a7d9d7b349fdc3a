#include "host_program/extension_loader.hpp"

#include <dlfcn.h>

#include <system_error>

#include "vesk/init.hpp"

namespace vesk_host {

namespace {

using entry_point = void (*)();

constexpr const char* init_symbol = "kestrafon_extension_init";
constexpr const char* bind_api_symbol = "kestrafon_extension_bind_api";
constexpr const char* program_start_symbol = "vesk_python_program_start";
constexpr const char* program_run_symbol = "vesk_python_program_run";

entry_point find_entry_point(void* library, const char* name) {
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  return reinterpret_cast<entry_point>(dlsym(library, name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// dlopen searches the library path for a name without a slash; a file that
// exists where the user points is meant instead.
std::string loadable_name(const std::filesystem::path& path) {
  std::error_code error;
  if (!path.has_parent_path() && std::filesystem::is_regular_file(path, error)) return "./" + path.string();
  return path.string();
}

}  // namespace

std::filesystem::path default_extension_path() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path directory = error ? std::filesystem::path() : executable.parent_path();
  // The build tree keeps it beside the program; an installed tree in a
  // folder of its own under the library folder.
  std::filesystem::path beside = directory / "libvesk_python.so";
  if (std::filesystem::exists(beside, error)) return beside;
  return (directory / VESK_INSTALLED_EXTENSION).lexically_normal();
}

std::variant<opened_extension, std::string> open_extension(const std::filesystem::path& path) {
  dlerror();
  // Never closed: the handlers and functions it registers live in it.
  void* library = dlopen(loadable_name(path).c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    const char* reason = dlerror();
    return reason ? std::string(reason) : "Unable to load " + path.string() + ".";
  }
  opened_extension opened{library, {}};
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
  opened.program.start = reinterpret_cast<int (*)(int, char**, int*)>(dlsym(library, program_start_symbol));
  opened.program.run = reinterpret_cast<int (*)()>(dlsym(library, program_run_symbol));
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  if (!opened.program.start || !opened.program.run) opened.program = {};
  return opened;
}

std::optional<std::string> start_extension(const opened_extension& extension, const std::filesystem::path& path) {
  const entry_point init = find_entry_point(extension.library, init_symbol);
  if (!init) return path.string() + ": the extension does not export " + init_symbol + ".";
  const entry_point bind_api = find_entry_point(extension.library, bind_api_symbol);

  // Failing handlers are logged by the runtime; whatever they left missing
  // is reported when it is needed.
  vesk::run_init_handlers();
  init();
  if (bind_api) bind_api();
  return std::nullopt;
}

std::optional<std::string> load_extension(const std::filesystem::path& path) {
  auto opened = open_extension(path);
  if (const auto* failure = std::get_if<std::string>(&opened)) return *failure;
  return start_extension(std::get<opened_extension>(opened), path);
}

}  // namespace vesk_host
