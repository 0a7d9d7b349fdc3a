// What a new isolated interpreter is given before first use, as the main
// interpreter is at start-up: its sys.path, the logging bridge.
#pragma once

#include <string>
#include <vector>

namespace vesk::python {

// The text entries of the main interpreter's sys.path, in order. Takes the
// main interpreter's lock; needs no lock held.
std::vector<std::string> main_sys_path();

// Called in the new interpreter, with its lock held.
void set_up_sub_interpreter(const std::vector<std::string>& paths);

}  // namespace vesk::python
