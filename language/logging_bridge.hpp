// Python's logging reaches the host logger through a handler on the root
// logger.
#pragma once

namespace vesk::python {

// Starts the interpreter if needed and installs the handler; failures are
// dropped (Python logging then works without the host).
void run_logging_bridge();

}  // namespace vesk::python
