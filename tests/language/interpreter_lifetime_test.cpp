// How interpreters end: at process exit with threads still inside, by
// close() and by their last reference, and what their objects leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "language/interpreter_python.hpp"
#include "proxy/call_python_method.hpp"
#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;

Any call(const Any& target, const char* name, std::vector<Any> arguments) {
  const auto method = method_of(target, method_ident_untyped::literal(name));
  if (!method) return Error(String(u"no method"));
  arguments.insert(arguments.begin(), target);
  return force(method->invokeWith(arguments));
}

Any new_interpreter() { return force(interpreter_python_class().create({})); }

Any statements(const Any& interpreter, const char16_t* code, const HashMap_Generic& locals) {
  return call(interpreter, "evaluate", {String(code), locals, Any(), Any()});
}

HashMap_Generic names() { return HashMap_Generic(Type::of(String::getClass()), Type::untyped()); }

// A crash or a hang fails only the case, in its own process.
void in_child(const std::function<int()>& body, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto outcome = testing::run_forked(body, deadline);
  ASSERT_TRUE(outcome.finished) << "timed out";
  EXPECT_EQ(outcome.status, 0);
}

// The host ends Python while a thread is still inside an interpreter; the
// end must neither abort nor wait for that thread.
struct left_inside_case {
  const char* name;
  bool host_thread;      // else a daemon thread of the main interpreter
  const char16_t* code;  // run in the interpreter; `entered` is a host List
};

const left_inside_case left_inside_cases[] = {
    {"host thread looping", true, u"entered.append(1)\nwhile True:\n    pass"},
    {"host thread sleeping", true, u"entered.append(1)\nimport time\ntime.sleep(100)"},
    {"daemon thread looping", false, u"entered.append(1)\nwhile True:\n    pass"},
    {"daemon thread sleeping", false, u"entered.append(1)\nimport time\ntime.sleep(100)"},
    // Inside the main interpreter again, called from the other one.
    {"daemon thread back in main", false, u"entered.append(1)\nback()"},
};

TEST(InterpreterLifetimeTest, PythonEndsCleanlyWithThreadsLeftInsideInterpreters) {
  for (const left_inside_case& row : left_inside_cases) {
    SCOPED_TRACE(row.name);
    in_child([&row] {
      const Any inner = new_interpreter();
      if (Error::cast(inner)) return 1;
      List_Generic entered(Type::untyped());
      HashMap_Generic locals = names();
      locals.put(String(u"entered"), entered);
      locals.put(String(u"inner"), inner);
      locals.put(String(u"code"), String(row.code));
      locals.put(String(u"back"), evaluate_expr(String(u"lambda: __import__('time').sleep(100)"), None(), None()));
      if (row.host_thread) {
        std::thread([inner, locals, code = row.code] { statements(inner, code, locals); }).detach();
      } else {
        const Any started = evaluate(String(u"import threading\n"
                                            u"threading.Thread(target=inner.evaluate, args=(code, {'entered': entered, "
                                            u"'back': back}, None, None), daemon=True).start()"),
                                     locals, None(), None());
        if (Error::cast(started)) return std::fprintf(stderr, "%s\n", message_of(started).c_str()), 2;
      }
      const auto count = [&] {
        const auto length = Integer::cast(force(entered.length()));
        return length ? length->value() : -1;
      };
      while (count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (count() != 1) return 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      PyGILState_Ensure();
      return Py_FinalizeEx() == 0 ? 0 : 3;
    });
  }
}

}  // namespace
}  // namespace vesk::python
