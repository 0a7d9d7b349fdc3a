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

// Run as the statements of an evaluation: the host modules the evaluation
// provides become globals of __main__, and sys.argv and sys.path[0] are
// python3 -c's. Its locals begin with "vesk_front_" so that they are not
// taken for host modules.
constexpr std::u16string_view driver_prelude = uR"(import sys, __main__
vesk_front_hosts = {name: value for name, value in globals().items()
                    if name not in ('__builtins__', 'self') and not name.startswith('vesk_front_')}

def vesk_front_prepare(argv, path0):
    __main__.__dict__.update(vesk_front_hosts)
    sys.argv[:] = argv
    if path0 is not None:
        sys.path.insert(0, path0)
)";

constexpr std::u16string_view prepare_command_code = uR"(
vesk_front_prepare(list(vesk_front_argv), None if sys.flags.safe_path else '')
)";

vesk::HashMap_Generic names_map() { return vesk::HashMap_Generic(vesk::Type::of(vesk::String::getClass()), vesk::Type::untyped()); }

vesk::List_Generic text_list(const std::vector<std::string>& texts) {
  vesk::List_Generic list(vesk::Type::of(vesk::String::getClass()));
  for (const auto& text : texts) list.append(vesk::String::fromUTF8(text));
  return list;
}

vesk::Any run_driver(std::u16string_view body, const vesk::HashMap_Generic& locals) {
  std::u16string code(driver_prelude);
  code.append(body);
  return call_python("evaluate", {vesk::String(code), locals});
}

}  // namespace

void finish_python() {
  call_python("evaluate", {vesk::String(u"import sys, atexit\n"
                                        u"if 'threading' in sys.modules:\n"
                                        u"    sys.modules['threading']._shutdown()\n"
                                        u"atexit._run_exitfuncs()\n"
                                        u"for stream in (sys.stdout, sys.stderr):\n"
                                        u"    try:\n"
                                        u"        stream.flush()\n"
                                        u"    except Exception:\n"
                                        u"        pass\n")});
}

void prepare_command(const std::string& flag, const std::vector<std::string>& arguments) {
  const vesk::HashMap_Generic locals = names_map();
  std::vector<std::string> argv{flag};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  locals.put(vesk::String(u"vesk_front_argv"), text_list(argv));
  run_driver(prepare_command_code, locals);
}

}  // namespace vesk_host
