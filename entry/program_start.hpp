// Whether the process is a Python program (the host program started the
// interpreter from its command line) rather than a host application that
// embeds Python.
#pragma once

namespace vesk::python {

bool running_as_program();

}  // namespace vesk::python
