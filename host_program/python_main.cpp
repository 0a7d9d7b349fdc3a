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

// Shared by every driver below, run as the statements of an evaluation: the
// host modules the evaluation provides become globals of __main__, and
// `finish` turns an uncaught exception into python3's report and status.
// Locals of the drivers begin with "vesk_front_" so that they are not taken
// for host modules.
constexpr std::u16string_view driver_prelude = uR"(import sys, os, __main__
vesk_front_globals = globals()
vesk_front_hosts = {name: value for name, value in globals().items()
                    if name not in ('__builtins__', 'self') and not name.startswith('vesk_front_')}

def vesk_front_flush():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass

# The driver's own frames are left out of tracebacks, so that they start at
# the user's code, as python3's do.
def vesk_front_user_frames(traceback):
    while traceback is not None and traceback.tb_frame.f_globals is vesk_front_globals:
        traceback = traceback.tb_next
    return traceback

def vesk_front_status(error, traceback):
    if isinstance(error, SystemExit):
        code = error.code
        if code is None:
            return 0
        if isinstance(code, int):
            return code & 0xFF
        print(code, file=sys.stderr)
        return 1
    # The hook reads the exception's own traceback too: it must agree.
    sys.excepthook(type(error), error.with_traceback(traceback), traceback)
    return 130 if isinstance(error, KeyboardInterrupt) else 1

# Runs the program; its exit status, as python3 would give it.
def vesk_front_run(program):
    try:
        program()
    except BaseException as error:
        return vesk_front_status(error, vesk_front_user_frames(error.__traceback__))
    finally:
        vesk_front_flush()
    return 0

def vesk_front_prepare(argv, path0):
    __main__.__dict__.update(vesk_front_hosts)
    sys.argv[:] = argv
    if path0 is not None:
        sys.path.insert(0, path0)
)";

constexpr std::u16string_view run_source_code = uR"(
if vesk_front_path == '<stdin>':
    vesk_front_prepare(list(vesk_front_argv), '')
else:
    # The script's own folder first on sys.path, symbolic links resolved.
    vesk_front_prepare(list(vesk_front_argv), os.path.dirname(os.path.realpath(vesk_front_path)))
    __main__.__file__ = vesk_front_path
return vesk_front_run(lambda: exec(compile(vesk_front_source, vesk_front_path, 'exec', dont_inherit=True),
                                  __main__.__dict__))
)";

constexpr std::u16string_view run_module_code = uR"(
import runpy
vesk_front_prepare([vesk_front_module] + list(vesk_front_argv), os.getcwd())
return vesk_front_run(lambda: runpy._run_module_as_main(vesk_front_module))
)";

constexpr std::u16string_view prepare_command_code = uR"(
vesk_front_prepare(list(vesk_front_argv), None if sys.flags.safe_path else '')
)";

// The console's push answers -1 when the statement needs more lines, -2 when
// it ran (its errors printed as the prompt prints them), or the exit status
// once the code raised SystemExit.
constexpr std::u16string_view console_code = uR"(
import code
vesk_front_prepare([''], '')
vesk_front_console = code.InteractiveConsole(__main__.__dict__, filename='<stdin>')
def vesk_front_push(line):
    if line is None:
        vesk_front_console.resetbuffer()
        return -2
    try:
        return -1 if vesk_front_console.push(line) else -2
    except SystemExit as error:
        vesk_front_console.resetbuffer()
        return vesk_front_status(error, None)
    finally:
        vesk_front_flush()
return vesk_front_push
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

// The driver's status; a failure of the driver itself is reported as such.
int status_of(const vesk::Any& result) {
  if (const auto status = vesk::Integer::cast(result)) return static_cast<int>(status->value());
  return report(result.is_none() ? vesk::Any(vesk::Error(vesk::String(u"The Python driver gave no status."))) : result,
                false, stdout, stderr);
}

}  // namespace

int run_main_source(const std::string& path, const std::string& source, const std::vector<std::string>& arguments) {
  const vesk::HashMap_Generic locals = names_map();
  locals.put(vesk::String(u"vesk_front_path"), vesk::String::fromUTF8(path));
  locals.put(vesk::String(u"vesk_front_source"), vesk::ByteArray(source));
  std::vector<std::string> argv{path == "<stdin>" ? std::string() : path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  locals.put(vesk::String(u"vesk_front_argv"), text_list(argv));
  return status_of(run_driver(run_source_code, locals));
}

int run_main_module(const std::string& module, const std::vector<std::string>& arguments) {
  const vesk::HashMap_Generic locals = names_map();
  locals.put(vesk::String(u"vesk_front_module"), vesk::String::fromUTF8(module));
  locals.put(vesk::String(u"vesk_front_argv"), text_list(arguments));
  return status_of(run_driver(run_module_code, locals));
}

void take_keyboard_interrupts() {
  call_python("evaluate", {vesk::String(u"import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)")});
}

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

vesk::Any main_console::start() {
  vesk::Any push = run_driver(console_code, names_map());
  if (!vesk::I_Invokable_Generic::cast(push)) {
    return vesk::Error::cast(push) ? push : vesk::Any(vesk::Error(vesk::String(u"The Python console did not start.")));
  }
  push_ = push;
  return {};
}

void main_console::reset() {
  if (const auto push = vesk::I_Invokable_Generic::cast(push_)) {
    vesk::guarded([&] { return vesk::force(push->invokeWith({vesk::Any()})); });
  }
}

main_console::outcome main_console::push(const std::string& line) {
  const auto push = vesk::I_Invokable_Generic::cast(push_);
  if (!push) return {false, 1};
  const vesk::Any answer = vesk::guarded([&] { return vesk::force(push->invokeWith({vesk::String::fromUTF8(line)})); });
  const auto code = vesk::Integer::cast(answer);
  if (!code) {
    report(answer, false, stdout, stderr);
    return {};
  }
  if (code->value() == -1) return {true, std::nullopt};
  if (code->value() == -2) return {};
  return {false, static_cast<int>(code->value())};
}

}  // namespace vesk_host
