/*
 * Tests the Python sub-interpreter object. The cases check that interpreters keep separate module
 * state, that threads of the main interpreter or of the host can evaluate in other interpreters,
 * that two interpreters can share one host list, and that calls can cross between interpreters
 * both ways. They also cover the rules for closing, the use of one interpreter's objects from
 * another, host interrupts, and the memory kept by each create-and-close cycle. Each case body
 * runs through in_child and reports a failed step by a distinct nonzero return code, usually after
 * printing the evaluation's message to stderr. Interpreters come from new_interpreter and are
 * driven by method name through call.
 */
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
#include "tools/thread_interrupt.hpp"
#include "support/forked_case.hpp"
#include "support/interpreter_test_support.hpp"
#include "support/python_test_support.hpp"
#include "support/watchdog.hpp"

namespace vesk::python {
namespace {

using testing::call;
using testing::in_child;
using testing::new_interpreter;
using testing::message_of;
using testing::text_of;

// Calls the interpreter's "evaluate_expr" with the code and two empty arguments, giving the value
// or an Error.
Any expression(const Any& interpreter, const char16_t* code) {
  return call(interpreter, "evaluate_expr", {String(code), Any(), Any()});
}

// Calls "evaluate", which takes four arguments; code ending in return gives that value as the
// result, as the cases below rely on.
Any statements(const Any& interpreter, const char16_t* code) {
  return call(interpreter, "evaluate", {String(code), Any(), Any(), Any()});
}

// Each case runs in a child process: a crash or a hang fails only the case,
// and the interpreters it makes die with it.

TEST(InterpreterPythonTest, NamesSetInOneInterpreterAreNotSeenInAnother) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) {
      std::fprintf(stderr, "%s %s\n", message_of(a).c_str(), message_of(b).c_str());
      return 1;
    }
    // Sets a mark on A's sys module; B and the main interpreter must still get the 'absent'
    // default, because each interpreter has its own sys.
    const Any set = statements(a, u"import sys\nsys.vesk_mark = 'A'\nreturn sys.vesk_mark");
    if (text_of(set) != "A") return std::fprintf(stderr, "set: %s\n", message_of(set).c_str()), 2;
    const Any other = expression(b, u"getattr(__import__('sys'), 'vesk_mark', 'absent')");
    if (text_of(other) != "absent") return std::fprintf(stderr, "b: %s\n", message_of(other).c_str()), 3;
    // This evaluate_expr is the module-level function, so the expression runs in the main
    // interpreter.
    const Any main = evaluate_expr(String(u"getattr(__import__('sys'), 'vesk_mark', 'absent')"), None(), None());
    if (text_of(main) != "absent") return 4;
    // Modules without multi-phase initialisation refuse, as in CPython.
    const Any refused = statements(b, u"try:\n    import readline\nexcept ImportError as e:\n    return str(e)\nreturn 'loaded'");
    // Passes only when the ImportError text mentions subinterpreters; a successful import returns
    // 'loaded' and fails the case with code 6.
    if (text_of(refused).find("subinterpreters") == std::string::npos) {
      return std::fprintf(stderr, "readline: %s\n", message_of(refused).c_str()), 6;
    }
    if (Error::cast(call(a, "close", {})) || Error::cast(call(b, "close", {}))) return 5;
    return 0;
  });
}

// Resident memory in kB, from /proc.
long resident_kb() {
  // Returns the VmRSS figure of this process. It returns -1 when the file cannot be opened or no
  // VmRSS line is found.
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status)) {
    // sscanf returns 1 only when the line starts with the literal prefix and a number follows, so
    // other lines leave kb untouched.
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

TEST(InterpreterPythonTest, PythonThreadsOfTheMainInterpreterEvaluateInOthers) {
  in_child([] {
    // Each thread lets go of the main interpreter's lock while it is in its
    // own: the other thread's evaluation runs meanwhile, and both finish.
    const Any seen = evaluate(String(u"import threading\n"
                                     u"workers = [vesk.python.InterpreterPython() for _ in range(2)]\n"
                                     u"results = [None, None]\n"
                                     u"def run(k):\n"
                                     u"    results[k] = workers[k].evaluate_expr('sum(range(10**6))', None, None)\n"
                                     u"threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]\n"
                                     u"for t in threads: t.start()\n"
                                     u"for t in threads: t.join()\n"
                                     u"for w in workers: w.close()\n"
                                     u"try:\n"
                                     u"    workers[0].evaluate_expr('1', None, None)\n"
                                     u"except RuntimeError as e:\n"
                                     u"    results.append(str(e))\n"
                                     u"return repr(results)"),
                              None(), None(), None());
    // sum(range(10**6)) is 10**6 * (10**6 - 1) / 2 = 499999500000 for each worker. The third entry
    // is the RuntimeError text raised by a closed worker.
    const std::string expected = "[499999500000, 499999500000, 'The interpreter was closed.']";
    if (text_of(seen) != expected) return std::fprintf(stderr, "%s\n", message_of(seen).c_str()), 1;
    return 0;
  });
}

TEST(InterpreterPythonTest, TwoThreadsInTwoInterpretersAppendToOneHostList) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) return 1;
    List_Generic shared(Type::untyped());
    // Must equal the range(100000) in the Python code; the length check wants 2 * each = 200000
    // items.
    constexpr std::int64_t each = 100000;
    std::vector<Any> results(2);
    // Both threads pass the same host list as "shared" and their index as tag. Each item is tag *
    // 1000000 + i, so item / 1000000 names the thread and item % 1000000 its step; for example,
    // thread 1's fifth item is 1000004.
    const auto fill = [&](const Any& interpreter, std::size_t which) {
      HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
      locals.put(String(u"shared"), shared);
      locals.put(String(u"tag"), Integer(static_cast<std::int64_t>(which)));
      // Each thread writes only its own slot; the slots are read after both joins.
      results[which] = call(interpreter, "evaluate",
                            {String(u"for i in range(100000):\n    shared.append(tag * 1000000 + i)\nreturn len(shared)"),
                             locals, Any(), Any()});
    };
    std::thread first(fill, a, 0);
    std::thread second(fill, b, 1);
    first.join();
    second.join();
    for (const Any& result : results) {
      // Each evaluation returns len(shared) at its end, which is an Integer; an Error here fails
      // the case with 2.
      if (!Integer::cast(result)) return std::fprintf(stderr, "%s\n", message_of(result).c_str()), 2;
    }
    const auto length = Integer::cast(force(shared.length()));
    if (!length || length->value() != 2 * each) return 3;
    // Every item once, each thread's in its order.
    std::int64_t next[2] = {0, 0};
    for (std::int64_t i = 0; i < 2 * each; ++i) {
      const auto item = Integer::cast(force(shared.at(i)));
      if (!item) return 4;
      const std::int64_t which = item->value() / 1000000;
      // The thread-range test comes first, so next is indexed only with 0 or 1. next[which]++
      // requires each thread's items in rising order with no gap: 1000003 must come right after
      // 1000002 among thread 1's items.
      if ((which != 0 && which != 1) || item->value() % 1000000 != next[which]++) return 5;
    }
    return 0;
  });
}

TEST(InterpreterPythonTest, ThreadsCrossingBetweenTwoInterpretersBothWaysFinish) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) return 1;
    ::vesk::testing::progress_watchdog guard(std::chrono::seconds(20), "/dev/stderr");
    // Each thread runs Python in one interpreter that asks the other for a
    // value, which needs that interpreter's lock while the other thread
    // holds it: a thread that kept its own lock would deadlock.
    std::vector<Any> failures(2);
    // Runs up to 200 rounds and stops early once failures[which] holds an Error. Each round asks
    // the other interpreter 20 times for sum(range(1000)) = 499500, so the expected total is 20 *
    // 499500 = 9990000.
    const auto cross = [&](const Any& from, const Any& to, std::size_t which) {
      HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
      locals.put(String(u"other"), to);
      for (int round = 0; round < 200 && failures[which].is_none(); ++round) {
        const Any got = call(from, "evaluate",
                             {String(u"total = 0\nfor i in range(20):\n    total += other.evaluate_expr('sum(range(1000))', None, None)\nreturn total"),
                              locals, Any(), Any()});
        const auto total = Integer::cast(got);
        // Records the displayed result of the bad round; the loop condition then ends this
        // thread's rounds.
        if (!total || total->value() != 20 * 499500) failures[which] = Error(String(u"round: {}").arg(display(got)));
        // Ticks the watchdog after every round, whether or not the round failed.
        guard.tick();
      }
    };
    std::thread first(cross, a, b, 0);
    std::thread second(cross, b, a, 1);
    first.join();
    second.join();
    for (const Any& failure : failures) {
      if (!failure.is_none()) return std::fprintf(stderr, "%s\n", message_of(failure).c_str()), 2;
    }
    return 0;
  });
}

TEST(InterpreterPythonTest, CloseWhileInUseAndUseAfterClose) {
  in_child([] {
    const Any a = new_interpreter();
    if (Error::cast(a)) return 1;
    HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
    // Passes the interpreter to itself as "me", so its own code can try to close it.
    locals.put(String(u"me"), a);
    // From inside itself: refused, and the evaluation goes on.
    const Any inside = call(a, "evaluate",
                            {String(u"try:\n    me.close()\nexcept RuntimeError as e:\n    return 'refused: ' + str(e)\nreturn 'closed'"),
                             locals, Any(), Any()});
    // find(...) != 0 requires the text to start with the refusal; a 'closed' result also fails the
    // case.
    if (text_of(inside).find("refused: The interpreter is in use") != 0) {
      return std::fprintf(stderr, "inside: %s\n", message_of(inside).c_str()), 2;
    }
    // From another thread while one is inside.
    std::atomic<bool> running{false};
    Any from_other;
    // The user thread's code sleeps 0.5 s inside A. The main thread waits for running and then 200
    // ms more, so its close call arrives during that sleep.
    std::thread user([&] {
      HashMap_Generic flag(Type::of(String::getClass()), Type::untyped());
      List_Generic started(Type::untyped());
      flag.put(String(u"started"), started);
      // Set before evaluate starts, which is why the main thread waits a further 200 ms
      // afterwards.
      running = true;
      call(a, "evaluate", {String(u"started.append(1)\nimport time\ntime.sleep(0.5)"), flag, Any(), Any()});
    });
    while (!running) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    from_other = call(a, "close", {});
    user.join();
    // A close from another thread must return an Error whose message mentions "in use".
    if (!Error::cast(from_other) || message_of(from_other).find("in use") == std::string::npos) {
      return std::fprintf(stderr, "other: %s\n", message_of(from_other).c_str()), 3;
    }
    // Closed, then used: an Error each time, and closing again is harmless.
    if (Error::cast(call(a, "close", {}))) return 4;
    if (Error::cast(call(a, "close", {}))) return 5;
    const Any after = expression(a, u"1 + 1");
    if (message_of(after) != "The interpreter was closed.") return std::fprintf(stderr, "after: %s\n", message_of(after).c_str()), 6;
    // resolve is refused after close with the same message as evaluation.
    if (message_of(call(a, "resolve", {String(u"os.path")})) != "The interpreter was closed.") return 7;
    return 0;
  });
}

// Evaluates statements with one named local, in a map with String keys and untyped values.
Any with_locals(const Any& interpreter, const char16_t* code, const char16_t* name, const Any& value) {
  HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
  locals.put(String(name), value);
  return call(interpreter, "evaluate", {String(code), locals, Any(), Any()});
}

// Sets sys.vesk_mark in whichever interpreter runs it and returns a Counter. where() reads that
// mark, so a method's result shows which interpreter ran it.
constexpr const char16_t* k_counter = u"import sys\n"
                                      u"sys.vesk_mark = 'A'\n"
                                      u"class Counter:\n"
                                      u"    def __init__(self):\n"
                                      u"        self.x = 41\n"
                                      u"    def add(self, y):\n"
                                      u"        return self.x + y\n"
                                      u"    def where(self):\n"
                                      u"        return getattr(__import__('sys'), 'vesk_mark', 'main')\n"
                                      u"    def __iter__(self):\n"
                                      u"        return iter([1, 2, 3])\n"
                                      u"    def __getitem__(self, k):\n"
                                      u"        return k * 2\n"
                                      u"    def __str__(self):\n"
                                      u"        return 'counter ' + self.where()\n"
                                      u"    def fail(self):\n"
                                      u"        raise ValueError('bad counter')\n"
                                      u"return Counter()";

// What B sees of `o`, an object of another interpreter: every use runs in
// the owner (where() names it), never answers None.
constexpr const char16_t* k_use_counter = u"out = [o.x, o.add(1), o.where(), [v for v in o], o[4], str(o)]\n"
                                          u"o.x = 7\n"
                                          u"out.append(o.add(0))\n"
                                          u"try:\n"
                                          u"    o.fail()\n"
                                          u"except Exception as e:\n"
                                          u"    out.append(type(e).__name__)\n"
                                          u"    out.append(str(e))\n"

                                          u"return repr(out)";

// Returns the text of whatever exception indexing o raises, or 'no error'.
constexpr const char16_t* k_use_closed = u"try:\n"
                                         u"    o[1]\n"
                                         u"except Exception as e:\n"
                                         u"    return str(e)\n"
                                         u"return 'no error'";

TEST(InterpreterPythonTest, ObjectsOfOneInterpreterAreUsedFromAnotherInTheirOwner) {
  in_child([] {
    const Any a = new_interpreter();
    const Any b = new_interpreter();
    if (Error::cast(a) || Error::cast(b)) return 1;
    const Any of_a = statements(a, k_counter);
    std::u16string main_code(k_counter);
    // Replaces the quoted 'A', the only such literal in k_counter, with 'main', so the main
    // interpreter's Counter reports 'main'.
    main_code.replace(main_code.find(u"'A'"), 3, u"'main'");
    const Any of_main = evaluate(String(main_code.c_str()), None(), None(), None());
    if (Error::cast(of_a) || Error::cast(of_main)) return std::fprintf(stderr, "made: %s\n", message_of(of_a).c_str()), 2;
    // Holds references to of_a and of_main, which outlive the loop.
    const struct {
      const char* name;
      const Any& object;
      const char* mark;
    } cases[] = {{"A's", of_a, "A"}, {"main's", of_main, "main"}};
    for (const auto& use : cases) {
      // For A this builds [41, 42, 'A', [1, 2, 3], 8, 'counter A', 7, 'ValueError', 'bad
      // counter']. o.add(1) is 41 + 1 and o[4] is 4 * 2. After o.x = 7, add(0) gives 7, which
      // shows the assignment reached the owner's object.
      const std::string expected = std::string("[41, 42, '") + use.mark + "', [1, 2, 3], 8, 'counter " + use.mark +
                                   "', 7, 'ValueError', 'bad counter']";
      const Any seen = with_locals(b, k_use_counter, u"o", use.object);
      if (text_of(seen) != expected) {
        return std::fprintf(stderr, "%s from B: %s\n", use.name, message_of(seen).c_str()), 3;
      }
    }
    // From a host thread that holds no lock, and from the main interpreter;
    // A's exception keeps A's traceback text.
    if (text_of(call_python_method(of_a, "where")) != "A") return 4;
    const auto failed = Error::cast(call_python_method(of_a, "fail"));
    // When the Error has no origin, the report stays empty and both find checks fail the case with
    // code 10.
    const std::string report = failed && failed->origin() ? failed->origin()->report().toUTF8() : std::string();
    if (report.find("in fail") == std::string::npos || report.find("ValueError: bad counter") == std::string::npos) {
      return std::fprintf(stderr, "report: %s\n", report.c_str()), 10;
    }
    // The lambda builds the locals inline; main-interpreter code gets o, and where() must still
    // answer 'A'.
    const Any from_main = evaluate(String(u"return o.where()"), [&] {
      HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
      locals.put(String(u"o"), of_a);
      return Any(locals);
    }(), None(), None());
    if (text_of(from_main) != "A") return std::fprintf(stderr, "main: %s\n", message_of(from_main).c_str()), 5;
    // A closed: every use gives the Error, from B and from the host.
    if (Error::cast(call(a, "close", {}))) return 6;
    // Differs from the interpreter's own "The interpreter was closed." text.
    const std::string closed = "The interpreter of this object was closed.";
    // In B, indexing o raises an exception with this message, and k_use_closed returns its text.
    const Any after = with_locals(b, k_use_closed, u"o", of_a);
    if (text_of(after) != closed) return std::fprintf(stderr, "after: %s\n", message_of(after).c_str()), 7;
    if (message_of(call_python_method(of_a, "add", {Integer(1)})) != closed) return 8;
    return 0;
  });
}

TEST(InterpreterPythonTest, HostInterruptsReachThreadsInsideAnyInterpreter) {
  in_child([] {
    const Any a = new_interpreter();
    if (Error::cast(a)) return 1;
    // Straight into A from a thread holding no lock, and into A from Python
    // code of the main interpreter.
    const struct {
      const char* name;
      bool through_main;
    } cases[] = {{"direct", false}, {"through main", true}};
    for (const auto& path : cases) {
      List_Generic ids(Type::untyped());
      Any result;
      // The worker appends its Python thread id to ids and then spins forever, so only the
      // interrupt can end it. On the second path, main-interpreter code calls into A and catches
      // BaseException, which puts the exception's type name in the result.
      std::thread worker([&] {
        HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
        locals.put(String(u"ids"), ids);
        const String spin(u"ids.append(__import__('threading').get_ident())\nwhile True:\n    pass");
        if (!path.through_main) {
          result = call(a, "evaluate", {spin, locals, Any(), Any()});
          return;
        }
        locals.put(String(u"a"), a);
        locals.put(String(u"spin"), spin);
        result = evaluate(String(u"try:\n    a.evaluate(spin, {'ids': ids}, None, None)\nexcept BaseException as e:\n"
                                 u"    return type(e).__name__ + ': ' + str(e)"),
                          locals, None(), None());
      });
      // Polls every 5 ms until the id is appended, so the interrupt targets a thread that is
      // already running A's code.
      for (;;) {
        const auto length = Integer::cast(force(ids.length()));
        if (length && length->value() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const auto id = Integer::cast(force(ids.at(0)));
      // A further 50 ms lets the worker reach the while True loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // hit is false if the id is missing or python_interrupt returns false. Either way, or when
      // the result lacks KeyboardInterrupt, the case fails.
      const bool hit = id && python_interrupt(id->value());
      worker.join();
      if (!hit || message_of(result).find("KeyboardInterrupt") == std::string::npos) {
        return std::fprintf(stderr, "%s: %d %s\n", path.name, hit, message_of(result).c_str()), 2;
      }
    }
    return 0;
  });
}

// This CPython keeps about 2 MB per ended interpreter itself (more once
// modules were imported), so the bound is relative: ours may keep no more
// than the same cycles of CPython's own _interpreters doing the same work
// (our set-up imports logging).
TEST(InterpreterPythonTest, CreateAndCloseCyclesKeepNoMoreMemoryThanRawInterpreters) {
  in_child([] {
    constexpr int cycles = 60;
    List_Generic kept(Type::untyped());
    // Each cycle creates an interpreter, appends a three-item host list to kept from inside it,
    // and closes it; it returns false on any Error.
    const auto ours = [&](int count) {
      for (int i = 0; i < count; ++i) {
        const Any made = new_interpreter();
        if (Error::cast(made)) return false;
        HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
        locals.put(String(u"kept"), kept);
        // Host objects made there outlive the interpreter.
        const Any added = call(made, "evaluate", {String(u"kept.append([1, 'two', 3.0])"), locals, Any(), Any()});
        if (Error::cast(added) || Error::cast(call(made, "close", {}))) return false;
      }
      return true;
    };
    // Runs the same number of create, exec('import logging') and destroy cycles through CPython's
    // _interpreters module under the GIL. The code sets done only after the loop ends.
    const auto raw = [](int count) {
      gil_guard gil;
      const std::string code = "import _interpreters\nfor _ in range(" + std::to_string(count) +
                               "):\n    i = _interpreters.create()\n    _interpreters.exec(i, 'import logging')\n"
                               "    _interpreters.destroy(i)\ndone = True\n";
      return bool(testing::python_run(code.c_str(), "done"));
    };
    // Warm both paths first: one-time costs are not per interpreter.
    if (!ours(5) || !raw(5)) return 1;
    // raw runs before ours, and each one's growth is measured from the reading taken just before
    // it.
    const long start = resident_kb();
    if (!raw(cycles)) return 2;
    const long after_raw = resident_kb();
    if (!ours(cycles)) return 3;
    const long after_ours = resident_kb();
    const long raw_growth = after_raw - start;
    const long our_growth = after_ours - after_raw;
    std::fprintf(stderr, "per interpreter: raw %ld kB, ours %ld kB\n", raw_growth / cycles, our_growth / cycles);
    const auto count = Integer::cast(force(kept.length()));
    // 5 warm-up cycles plus 60 measured ones leave 65 lists in kept.
    if (!count || count->value() != cycles + 5) return 4;
    // The allowed growth is raw plus a quarter plus 2048 kB. For example, if raw grows 120000 kB,
    // ours may grow up to 120000 + 30000 + 2048 = 152048 kB.
    if (our_growth > raw_growth + raw_growth / 4 + 2048) return 5;
    return 0;
  }, std::chrono::seconds(300));
}

}  // namespace
}  // namespace vesk::python
