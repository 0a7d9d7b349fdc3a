// The interactive prompt, and running standard input when it is no terminal.
#pragma once

namespace vesk_host {

// Reads lines with editing and history (kept in ~/.vesk_python_history when
// HOME is set) and evaluates each one, until "exit", "quit" or the end of
// input. The exit status: always 0, errors having been shown on the way.
int run_prompt();

// Runs all of standard input as statements; the exit status.
int run_standard_input();

}  // namespace vesk_host
