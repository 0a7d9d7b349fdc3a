// The Python side of the host evaluations (-e, --statements): the setting
// python3 -c gives its code, and python3's steps at exit.
#pragma once

#include <string>
#include <vector>

namespace vesk_host {

// What python3 does when it exits, short of stopping the interpreter: waits
// for the program's threads, runs its atexit functions, flushes its streams
// (multiprocessing, for one, cleans up there).
void finish_python();

// sys.argv and sys.path[0] as python3 -c sets them, for -e and --statements.
void prepare_command(const std::string& flag, const std::vector<std::string>& arguments);

}  // namespace vesk_host
