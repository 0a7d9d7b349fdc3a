// Runs Python programs as the module __main__, as python3 does: a file,
// standard input, a module (-m) and the prompt's console. Uncaught
// exceptions print Python's traceback on stderr; the result is the exit
// status python3 would give.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk/object.hpp"

namespace vesk_host {

// Runs `source` (bytes, decoded as Python decodes source files) as __main__.
// `path` is the file name, or "<stdin>" for standard input.
int run_main_source(const std::string& path, const std::string& source, const std::vector<std::string>& arguments);

// Runs the module as __main__, as `python3 -m module arguments...` does.
int run_main_module(const std::string& module, const std::vector<std::string>& arguments);

// Ctrl-C raises KeyboardInterrupt in the Python code that runs, as in
// python3. The program does this for itself: the extension leaves a host
// application's signal handling alone.
void take_keyboard_interrupts();

// What python3 does when it exits, short of stopping the interpreter: waits
// for the program's threads, runs its atexit functions, flushes its streams
// (multiprocessing, for one, cleans up there).
void finish_python();

// sys.argv and sys.path[0] as python3 -c sets them, for -c and -e.
void prepare_command(const std::string& flag, const std::vector<std::string>& arguments);

// Python's interactive console over the namespace of __main__.
class main_console {
 public:
  // The Error of setting it up, or None.
  vesk::Any start();
  // Feeds one line. Nothing when more lines are needed or the statement ran;
  // the exit status once the code asked to exit.
  struct outcome {
    bool more = false;
    std::optional<int> exit_status;
  };
  outcome push(const std::string& line);
  // Drops the lines of an unfinished statement.
  void reset();

 private:
  vesk::Any push_;  // the console's Python push function
};

}  // namespace vesk_host
