#include "host_program/python_main.hpp"

#include <cstdio>
#include <string_view>

#include "host_program/front_end.hpp"
#include "vesk/hashmap.hpp"
#include "vesk/invokable.hpp"
#include "vesk/lazy.hpp"
#include "vesk/list.hpp"
#include "vesk/values.hpp"

namespace vesk_host {

namespace {

// Run by exec from an expression evaluation (a statement evaluation would
// load the parser module that wraps statements, which -e never needs
// otherwise), in a namespace of its own: `vesk_front_names` is the
// evaluation's, with the host modules the evaluation provides. Those become
// globals of __main__, and sys.argv and sys.path[0] are python3 -c's.
constexpr std::u16string_view prepare_command_code = uR"(import sys, __main__
__main__.__dict__.update({name: value for name, value in vesk_front_names.items()
                          if name not in ('__builtins__', 'self') and not name.startswith('vesk_front_')})
sys.argv[:] = list(vesk_front_names['vesk_front_argv'])
if not sys.flags.safe_path:
    sys.path.insert(0, '')
)";

constexpr std::u16string_view finish_code = uR"(import sys, atexit
if 'threading' in sys.modules:
    sys.modules['threading']._shutdown()
atexit._run_exitfuncs()
for stream in (sys.stdout, sys.stderr):
    try:
        stream.flush()
    except Exception:
        pass
)";

vesk::HashMap_Generic names_map() { return vesk::HashMap_Generic(vesk::Type::of(vesk::String::getClass()), vesk::Type::untyped()); }

vesk::List_Generic text_list(const std::vector<std::string>& texts) {
  vesk::List_Generic list(vesk::Type::of(vesk::String::getClass()));
  for (const auto& text : texts) list.append(vesk::String::fromUTF8(text));
  return list;
}

vesk::Any run_driver(std::u16string_view code, const vesk::HashMap_Generic& locals) {
  locals.put(vesk::String(u"vesk_front_code"), vesk::String(code));
  return call_python("evaluate_expr",
                     {vesk::String(u"exec(vesk_front_code, {'vesk_front_names': globals()})"), locals});
}

}  // namespace

void finish_python() { run_driver(finish_code, names_map()); }

void prepare_command(const std::string& flag, const std::vector<std::string>& arguments) {
  const vesk::HashMap_Generic locals = names_map();
  std::vector<std::string> argv{flag};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  locals.put(vesk::String(u"vesk_front_argv"), text_list(argv));
  run_driver(prepare_command_code, locals);
}

}  // namespace vesk_host
