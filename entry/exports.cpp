// The library's two exported entry points.
#include "entry/host_api.hpp"

#define VESK_EXPORT extern "C" __attribute__((visibility("default")))

VESK_EXPORT void kestrafon_extension_init() {
  try {
    vesk::python::python_bootstrap_paths(vesk::python::extension_directory());
  } catch (...) {
    // The host takes no failure from here; the paths stay as they are.
  }
}

VESK_EXPORT void kestrafon_extension_bind_api() {}
