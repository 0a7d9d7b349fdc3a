// Start-up handlers run by level: every level-1 handler, then 2, 3 and 4.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace vesk {

enum class InitLevel : int {
  Classes = 1,     // define classes
  Scripts = 2,     // first use of the classes (scripts, languages)
  Properties = 3,  // module properties
  Functions = 4,   // module functions
};

using init_handler = std::function<void()>;

void add_init_handler(InitLevel level, init_handler handler);
// The list itself, in registration order; add_init_handler appends to it.
std::vector<std::pair<InitLevel, init_handler>>& init_handlers_unsafe();
// Runs each level's handlers in registration order, lowest level first. A
// handler that throws is logged as an error and the others still run.
// Handlers added while running are run in their level's turn (or at once,
// when their level has passed). Levels beyond the named ones run too, all in
// ascending order. Each call runs every handler in the list. Returns the
// number of handlers that failed.
int run_init_handlers();

}  // namespace vesk
