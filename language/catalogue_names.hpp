// Which Python modules the module catalogue loads: shared with the host
// program, which loads a catalogue module by name before asking its stubs.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vesk::python {

// Importing each of these runs a program or takes over state of the whole
// process; the catalogue never imports them.
inline constexpr std::array<std::u16string_view, 10> catalogue_never_imported{
    u"builtins", u"sys",  // mapped at start-up already
    u"this",              // prints a poem
    u"antigravity",       // opens a web browser
    u"test",              // CPython's regression suite; test.autotest runs all of it
    u"idlelib",           // idlelib.idle starts the IDE's window
    u"turtledemo",        // demos that open windows and draw
    u"readline",          // takes over the terminal and a second line editor's symbols
    u"rlcompleter",       // imports readline and installs its completer
    u"pip",               // runs its own command-line checks and vendored imports
};

// A name the catalogue never gives a module of its own: a private one
// (which takes in the __main__ modules that run a program when imported).
constexpr bool catalogue_skips_name(std::u16string_view name) { return name.empty() || name.front() == u'_'; }

// A dotted Python module name ("xml.dom") the catalogue would load: no part
// skipped, the top one not among those never imported.
constexpr bool catalogue_loads(std::u16string_view dotted) {
  const std::u16string_view top = dotted.substr(0, dotted.find(u'.'));
  if (std::find(catalogue_never_imported.begin(), catalogue_never_imported.end(), top) !=
      catalogue_never_imported.end()) {
    return false;
  }
  for (;;) {
    const std::size_t dot = dotted.find(u'.');
    if (catalogue_skips_name(dotted.substr(0, dot))) return false;
    if (dot == std::u16string_view::npos) return true;
    dotted.remove_prefix(dot + 1);
  }
}

}  // namespace vesk::python
