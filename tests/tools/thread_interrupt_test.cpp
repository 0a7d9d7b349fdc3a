// Host code stops Python code that another host thread runs: the running
// evaluation, call or proxy call ends with a KeyboardInterrupt Error, other
// threads go on, and a thread that runs no Python code is left as it was,
// also when the interrupt meets the end of an evaluation. Cases that could
// hang run in a forked child with a deadline.
#include "tools/thread_interrupt.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "callable/compile_function.hpp"
#include "proxy/call_python_method.hpp"
#include "support/child_process.hpp"
#include "support/python_test_support.hpp"
#include "tools/stub_generator.hpp"

namespace vesk::python {
namespace {

using testing::python_run;
using testing::variables;

// Runs `body` in a forked child that holds no interpreter lock; what the
// body returned, or why it gave nothing.
std::string in_child(const std::function<std::string()>& body) {
  PyGILState_STATE state{};
  const auto outcome = vesk::testing::run_in_child(body, std::chrono::seconds(120),
                                                   {.before =
                                                        [&] {
                                                          state = PyGILState_Ensure();
                                                          PyOS_BeforeFork();
                                                        },
                                                    .in_parent =
                                                        [&] {
                                                          PyOS_AfterFork_Parent();
                                                          PyGILState_Release(state);
                                                        },
                                                    .in_child =
                                                        [&] {
                                                          PyOS_AfterFork_Child();
                                                          PyGILState_Release(state);
                                                        }});
  if (outcome.timed_out) return "<timed out> " + outcome.output;
  if (outcome.signal != 0) return "<signal " + std::to_string(outcome.signal) + "> " + outcome.output;
  return outcome.output;
}

constexpr const char* k_spinners = R"(
def spin():
    while True:
        pass
class Spinner:
    def spin(self):
        while True:
            pass
spinner = Spinner()
)";

// A Python object named in k_spinners, as the host sees it.
Any spinner_part(const char* name) {
  gil_guard gil;
  py_ref value = python_run(k_spinners, name);
  return value ? from_python(value.get()) : Error(String(u"<no spinner>"));
}

// Runs up to the worker's end: a loop with a bytecode check at every turn.
constexpr const char16_t* k_check = u"total = 0\nfor i in range(10000):\n    total += i\nreturn total";
constexpr const char* k_check_result = "49995000";

std::string shown(const Any& value) {
  if (const auto error = Error::cast(value)) return "Error " + error->message().toUTF8();
  return display(value).toUTF8();
}

bool is_keyboard_interrupt(const Any& value) {
  const auto error = Error::cast(value);
  return error && error->message().toUTF8().starts_with("KeyboardInterrupt");
}

using interrupter = std::function<bool(std::int64_t)>;

bool from_host(std::int64_t id) { return python_interrupt(id); }

bool from_python_code(std::int64_t id) {
  const Any answer =
      evaluate_expr(String(u"vesk.python.python_interrupt(tid)"), variables({{u"tid", Integer(id)}}), None());
  return display(answer) == u"true";
}

// Runs `work` on a new host thread and interrupts it from this one until an
// interrupt is taken, while a third thread evaluates again and again. The
// work's result, whether the worker's next evaluation ran normally, and
// whether the bystander's evaluations all did.
std::string stop_worker(const std::function<Any()>& work, const interrupter& interrupt) {
  std::atomic<std::int64_t> id{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> left_alone{false};
  Any result;
  Any after;
  std::thread worker([&] {
    id = python_thread_id();
    result = force(work());
    stopped = true;
    while (!left_alone) std::this_thread::yield();
    after = evaluate(String(k_check), None(), None(), None());
  });
  std::atomic<int> wrong{0};
  std::atomic<int> rounds{0};
  std::atomic<bool> enough{false};
  std::thread bystander([&] {
    while (!enough) {
      const Any got = force(evaluate(String(k_check), None(), None(), None()));
      if (shown(got) != k_check_result) { ++wrong; std::fprintf(stderr, "bystander: %s\n", shown(got).c_str()); }
      ++rounds;
    }
  });
  while (id == 0 || rounds == 0) std::this_thread::yield();
  // False until the worker's code runs; again until it ends, as one that
  // lands in the extension's own helper code may be spent there.
  while (!stopped) {
    (void)interrupt(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  left_alone = true;
  worker.join();
  // The bystander goes on after the interrupt too.
  const int seen = rounds;
  while (rounds == seen) std::this_thread::yield();
  enough = true;
  bystander.join();
  return "result: " + shown(result) + "\nafter: " + shown(after) +
         "\nbystander: " + (wrong == 0 ? "ok" : std::to_string(wrong) + " wrong") + "\n";
}

TEST(ThreadInterruptTest, StopsWhatAnotherThreadRuns) {
  struct stop_case {
    const char* name;
    std::function<Any()> work;
    interrupter interrupt = from_host;
  };
  const auto spinning = [] { return evaluate(String(u"while True:\n    pass"), None(), None(), None()); };
  const stop_case cases[] = {
      {"evaluate", spinning},
      {"evaluate, interrupted by Python code", spinning, from_python_code},
      {"evaluate_expr", [] { return evaluate_expr(String(u"next(i for i in iter(int, 1) if i)"), None(), None()); }},
      {"FunctionPython call",
       [] {
         const auto spin = I_Invokable_Generic::cast(spinner_part("spin"));
         return spin ? spin->invokeWith(std::vector<Any>{}) : Any(Error(String(u"<no function>")));
       }},
      {"proxy method call", [] { return call_python_method(spinner_part("spinner"), "spin"); }},
      {"evaluation nested in an evaluation",
       [] {
         return evaluate(String(u"vesk.python.evaluate('while True:\\n    pass')\nreturn 'went on'"), None(), None(),
                         None());
       }},
      {"sleeps in a C call",
       [] { return evaluate(String(u"import time\nwhile True:\n    time.sleep(0.01)"), None(), None(), None()); }},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = in_child([&] {
      std::string text = stop_worker(c.work, c.interrupt);
      // The ends of the output stay fixed; the message's detail may vary.
      const std::size_t line_end = text.find('\n');
      const std::string first = text.substr(0, line_end);
      const bool interrupted = first.starts_with("result: Error KeyboardInterrupt");
      return (interrupted ? std::string("result: KeyboardInterrupt") : first) + text.substr(line_end);
    });
    EXPECT_EQ(report, "result: KeyboardInterrupt\nafter: 49995000\nbystander: ok\n");
  }
}

// A host thread that is not in Python: known to the interpreter but idle,
// never known, ended, or the caller itself.
TEST(ThreadInterruptTest, ThreadsThatRunNoPythonCodeAreLeftAsTheyWere) {
  const std::string report = in_child([] {
    std::string text;
    const auto line = [&text](const char* what, bool answer) {
      text += std::string(what) + ": " + (answer ? "true" : "false") + "\n";
    };
    std::atomic<std::int64_t> id{0};
    std::atomic<bool> go{false};
    Any next;
    std::thread idle([&] {
      id = python_thread_id();
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      next = evaluate(String(k_check), None(), None(), None());
    });
    while (id == 0) std::this_thread::yield();
    line("idle", python_interrupt(id));
    line("idle again", python_interrupt(id));
    go = true;
    idle.join();
    text += "its next evaluation: " + shown(next) + "\n";

    std::int64_t ended_id = 0;
    std::thread([&] { ended_id = python_thread_id(); }).join();
    line("ended", python_interrupt(ended_id));

    std::atomic<bool> release{false};
    std::thread stranger([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    line("never entered", python_interrupt(static_cast<std::int64_t>(stranger.native_handle())));
    release = true;
    stranger.join();

    line("itself, from host code", python_interrupt(python_thread_id()));
    text += "its next evaluation: " + shown(evaluate(String(k_check), None(), None(), None())) + "\n";
    line("no such thread", python_interrupt(-1));
    return text;
  });
  EXPECT_EQ(report,
            "idle: false\n"
            "idle again: false\n"
            "its next evaluation: 49995000\n"
            "ended: false\n"
            "never entered: false\n"
            "itself, from host code: false\n"
            "its next evaluation: 49995000\n"
            "no such thread: false\n");
}

// A thread that Python code started runs Python code while it has a
// frame; the host stops it too.
TEST(ThreadInterruptTest, StopsAThreadPythonCodeStarted) {
  const std::string report = in_child([] {
    const Any started = force(evaluate(String(u"import threading, time\n"
                                              u"seen = []\n"
                                              u"def spin():\n"
                                              u"    try:\n"
                                              u"        while True:\n"
                                              u"            pass\n"
                                              u"    except KeyboardInterrupt:\n"
                                              u"        seen.append('stopped')\n"
                                              u"t = threading.Thread(target=spin)\n"
                                              u"t.start()\n"
                                              u"return (t, seen)"),
                                       None(), None(), None()));
    const auto pair = I_Sequence_Generic::cast(started);
    if (!pair) return "<not started: " + shown(started) + ">";
    const Any thread = force(pair->at(0));
    const Any ident = force(evaluate_expr(String(u"t.ident"), variables({{u"t", thread}}), None()));
    const auto id = Integer::cast(ident);
    if (!id) return "<no ident: " + shown(ident) + ">";
    while (!python_interrupt(id->value())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Any joined = force(evaluate_expr(String(u"(t.join(60), list(seen))[1]"),
                                           variables({{u"t", thread}, {u"seen", force(pair->at(1))}}), None()));
    return shown(joined) + " then " + (python_interrupt(id->value()) ? "true" : "false");
  });
  EXPECT_EQ(report, "['stopped'] then false");
}

// The round the interrupter is about to interrupt.
std::atomic<int> g_calling{-1};

// Busy for a while, with whatever lock the caller holds.
void busy_for(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The worker's evaluations end in this host function, which holds the
// interpreter lock until the interrupter is about to ask for it, and a
// moment longer: long enough, in some rounds, for the interrupter to be
// waiting for the lock when it returns.
std::int64_t hold_until_called(std::int64_t round) {
  while (g_calling < round) std::this_thread::yield();
  busy_for(std::chrono::microseconds(round % 20 * 15));
  return 1;
}

// Each evaluation is interrupted once, as it ends. The lock changes hands
// at almost every check: an interrupter that takes it at the last check,
// on the return from hold(), raises its interrupt too late for that check,
// and an expression with no later check ends with the interrupt unmet.
// Nothing of it may reach the check evaluation that follows.
TEST(ThreadInterruptTest, AnInterruptMeetingTheEndOfAnEvaluationLeavesNothingPending) {
  const std::string report = in_child([] {
    {
      gil_guard gil;
      py_ref set = python_run("import sys\nsys.setswitchinterval(1e-6)\ndone = True", "done");
      if (!set) return std::string("<no switch interval>");
    }
    constexpr int k_rounds = 1000;
    const Any hold = method_builder_base("hold").assign_func(&hold_until_called).signature("round").function();
    std::atomic<int> interrupted{-1};
    std::atomic<int> checked{-1};
    std::atomic<std::int64_t> id{0};
    std::string failures;
    int stopped = 0;
    int finished = 0;
    std::thread worker([&] {
      id = python_thread_id();
      for (int round = 0; round < k_rounds; ++round) {
        // Half the rounds have more checks after hold() returns.
        const bool more = round % 2 == 1;
        const Any short_run =
            force(evaluate_expr(String(more ? u"hold(r) + sum(1 for _ in range(2))" : u"hold(r)"),
                                variables({{u"hold", hold}, {u"r", Integer(round)}}), None()));
        if (is_keyboard_interrupt(short_run)) {
          ++stopped;
        } else if (shown(short_run) == (more ? "3" : "1")) {
          ++finished;
        } else {
          failures += "run: " + shown(short_run) + "\n";
        }
        while (interrupted != round) std::this_thread::yield();
        const Any check = force(evaluate(String(k_check), None(), None(), None()));
        if (shown(check) != k_check_result && failures.size() < 400) {
          failures += "check after round " + std::to_string(round) + ": " + shown(check) + "\n";
        }
        checked = round;
      }
    });
    int taken = 0;
    while (id == 0) std::this_thread::yield();
    for (int round = 0; round < k_rounds; ++round) {
      g_calling = round;
      if (python_interrupt(id)) ++taken;
      interrupted = round;
      while (checked != round) std::this_thread::yield();
    }
    worker.join();
    // Interrupts must have been taken, and met, for the case to mean anything.
    if (taken == 0 || stopped == 0) failures += "taken " + std::to_string(taken) + "\n";
    std::fprintf(stderr, "interrupts taken %d, evaluations stopped %d, finished %d\n", taken, stopped, finished);
    return failures;
  });
  EXPECT_EQ(report, "");
}

// Evaluations, FunctionPython calls and proxy calls stopped over and over
// leave Python's allocated blocks and the live host objects where they were.
TEST(ThreadInterruptTest, ManyStoppedRunsLeaveNothingBehind) {
  const std::string report = in_child([] {
    {
      gil_guard gil;
      py_ref set = python_run("import sys\nsys.setswitchinterval(1e-4)\ndone = True", "done");
      if (!set) return std::string("<no switch interval>");
    }
    // The helpers evaluation loads on first use are loaded before the storm
    // of interrupts, which could keep them from loading until after the
    // warm-up and count them as growth.
    if (shown(evaluate(String(u"return 1"), None(), None(), None())) != "1") return std::string("<no evaluation>");
    const Any spin = spinner_part("spin");
    const Any spinner = spinner_part("spinner");
    constexpr int k_warm_up = 200;
    constexpr int k_cycles = 1000;
    std::atomic<std::int64_t> id{0};
    std::atomic<int> finished{0};
    std::atomic<int> others{0};
    std::thread worker([&] {
      id = python_thread_id();
      for (int cycle = 0; cycle < k_warm_up + k_cycles; ++cycle) {
        Any result;
        switch (cycle % 3) {
          case 0: result = evaluate(String(u"while True:\n    pass"), None(), None(), None()); break;
          case 1: result = I_Invokable_Generic::cast(spin)->invokeWith(std::vector<Any>{}); break;
          default: result = call_python_method(spinner, "spin"); break;
        }
        if (!is_keyboard_interrupt(result)) ++others;
        finished = cycle + 1;
      }
    });
    while (id == 0) std::this_thread::yield();
    // Python's blocks after the warm-up, half way and at the end.
    std::int64_t blocks[3] = {0, 0, 0};
    std::int64_t objects = 0;
    // Interrupts go on until every run has ended: one that lands while the
    // extension's own helper code runs may be spent there, as a Stop button
    // pressed again would be.
    int measured = 0;
    while (finished < k_warm_up + k_cycles) {
      if (measured < 2 && finished >= k_warm_up + measured * k_cycles / 2) {
        gil_guard gil;
        // A full collection also empties the free lists, which fill by chance.
        PyGC_Collect();
        blocks[measured] = testing::allocated_python_blocks();
        if (measured == 0) objects = live_object_count();
        ++measured;
      }
      (void)python_interrupt(id);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    worker.join();
    gil_guard gil;
    PyGC_Collect();
    blocks[2] = testing::allocated_python_blocks();
    const std::int64_t more_objects = live_object_count() - objects;
    std::string text = "not interrupted: " + std::to_string(others) + "\n";
    // Caches may still grow in a step (a table resized, the last failure
    // kept), in one half or the other; a leak of anything on every run of
    // one of the three kinds adds a block per such run, in both halves.
    const std::int64_t growth = std::min(blocks[1] - blocks[0], blocks[2] - blocks[1]);
    if (measured == 2 && growth >= k_cycles / 2 / 3) text += "blocks grew by " + std::to_string(growth) + " per half\n";
    if (more_objects > 0) text += "host objects grew by " + std::to_string(more_objects) + "\n";
    return text;
  });
  EXPECT_EQ(report, "not interrupted: 0\n");
}

// The first evaluation loads its helpers; interrupts that keep landing in
// that load end the evaluation with KeyboardInterrupt, not with the helpers
// taken for missing, and the helpers load on a later, quiet evaluation.
TEST(ThreadInterruptTest, InterruptsDuringTheHelpersFirstLoadEndTheEvaluation) {
  const std::string report = in_child([] {
    std::atomic<std::int64_t> id{0};
    std::atomic<bool> done{false};
    Any first;
    std::thread worker([&] {
      id = python_thread_id();
      first = evaluate(String(u"return 1"), None(), None(), None());
      done = true;
    });
    while (id == 0) std::this_thread::yield();
    while (!done) {
      (void)python_interrupt(id);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    worker.join();
    std::string text = "first: " + std::string(is_keyboard_interrupt(first) ? "KeyboardInterrupt" : shown(first)) + "\n";
    text += "then: " + shown(evaluate(String(u"return 2"), None(), None(), None())) + "\n";
    return text;
  });
  EXPECT_EQ(report, "first: KeyboardInterrupt\nthen: 2\n");
}

// One interrupt, taken once at a random moment while a host thread inside
// one entry makes Python run new code texts and asks new functions for
// their signatures (each step runs the extension's own Python helpers),
// ends that run: no helper may take the KeyboardInterrupt for a failure of
// its own and go on.
TEST(ThreadInterruptTest, OneInterruptEndsRunsOfTheExtensionsHelpers) {
  // The helpers' modules are loaded before: the case is about their use.
  const auto loaded = I_Invokable_Generic::cast(compile_python_function(String(u"def f(a): return a")));
  ASSERT_TRUE(loaded && Signature::cast(force(loaded->signatureResult())));
  const std::string report = in_child([] {
    {
      gil_guard gil;
      py_ref set = python_run("import sys\nsys.setswitchinterval(1e-4)\ndone = True", "done");
      if (!set) return std::string("<no switch interval>");
    }
    std::string failures;
    std::minstd_rand random(std::random_device{}());
    constexpr int k_rounds = 40;
    for (int round = 0; round < k_rounds; ++round) {
      std::atomic<std::int64_t> id{0};
      std::atomic<bool> inside{false};
      std::atomic<bool> taken{false};
      std::string outcome;
      std::thread worker([&] {
        id = python_thread_id();
        gil_guard outer;  // the steps below are one entry
        inside = true;
        const auto started = std::chrono::steady_clock::now();
        for (int step = 0;; ++step) {
          const std::u16string number = String::fromUTF8(std::to_string(round * 1000000 + step)).str();
          Any result;
          switch (step % 3) {
            case 0: result = evaluate(String(u"x = " + number + u"\nreturn x"), None(), None(), None()); break;
            case 1: result = evaluate_expr(String(number + u" + 1"), None(), None()); break;
            default: {
              result = compile_python_function(String(u"def f(a, b=" + number + u"): return a"));
              const auto function = I_Invokable_Generic::cast(result);
              if (function) result = force(function->signatureResult());
              if (function && !Error::cast(result)) result = function->invokeWith({Integer(1)});
            }
          }
          if (is_keyboard_interrupt(result)) {
            outcome = "stopped";
            break;
          }
          if (Error::cast(result)) {
            outcome = shown(result);
            break;
          }
          if (taken && std::chrono::steady_clock::now() - started > std::chrono::seconds(3)) {
            outcome = "went on";
            break;
          }
        }
      });
      while (!inside) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      taken = python_interrupt(id);
      worker.join();
      if (!taken) outcome += " (not taken)";
      if (outcome != "stopped") failures += "round " + std::to_string(round) + ": " + outcome + "\n";
    }
    return failures;
  });
  EXPECT_EQ(report, "");
}

// A Stop pressed after the host stopped the interpreter has nothing to end,
// and must not wait for a lock that no thread gets again.
TEST(ThreadInterruptTest, AfterTheInterpreterStoppedNothingIsInterrupted) {
  const std::string report = in_child([] {
    const std::int64_t id = python_thread_id();
    PyGILState_Ensure();
    if (Py_FinalizeEx() != 0) return std::string("<not stopped>");
    std::string answer;
    std::thread([&] {
      answer = python_interrupt(id) ? "true" : "false";
      answer += python_thread_id() == static_cast<std::int64_t>(pthread_self()) ? ", its own id" : ", another id";
    }).join();
    return "from another thread: " + answer;
  });
  EXPECT_EQ(report, "from another thread: false, its own id");
}

// The two functions as the host and Python see them: registered in module
// vesk.python, with their documentation and stubs, and the identifier is
// the one threading gives.
TEST(ThreadInterruptTest, FunctionsAreRegisteredDocumentedAndStubbed) {
  const Module module = *Module::cast(force(get_module("vesk.python")));
  const auto function = [&](const char16_t* name) {
    const std::optional<Any> found = module.functions().find(String(name));
    return found ? I_Invokable_Generic::cast(*found) : std::nullopt;
  };
  const auto thread_id = function(u"python_thread_id");
  const auto interrupt = function(u"python_interrupt");
  ASSERT_TRUE(thread_id);
  ASSERT_TRUE(interrupt);
  EXPECT_EQ(thread_id->signature().toString(signature_names), u"");
  EXPECT_EQ(thread_id->doc(), u"Gives the Python thread identifier of the calling thread.");
  EXPECT_EQ(interrupt->signature().toString(signature_names), u"thread_id");
  EXPECT_EQ(interrupt->doc(), u"Raises KeyboardInterrupt in the Python code a thread runs; whether it runs any.");
  const std::string stubs = python_generate_stubs(module).toUTF8();
  EXPECT_NE(stubs.find("\ndef python_thread_id() -> 'int': ...\n"), std::string::npos) << stubs;
  EXPECT_NE(stubs.find("\ndef python_interrupt(thread_id) -> 'bool': ...\n"), std::string::npos) << stubs;

  // On a thread new to Python: the identifier threading gives it there, and
  // the pthread handle it is made from.
  std::string seen;
  std::thread([&] {
    const Any id = force(thread_id->invokeWith(std::vector<Any>{}));
    const auto value = Integer::cast(id);
    const bool same_handle = value && value->value() == static_cast<std::int64_t>(pthread_self());
    seen = std::string(same_handle ? "handle" : "other handle") + " " +
           shown(evaluate_expr(String(u"vesk.python.python_thread_id() == __import__('threading').get_ident() == i"),
                               variables({{u"i", id}}), None())) +
           " " + shown(force(interrupt->invokeWith(std::vector<Any>{id})));
  }).join();
  EXPECT_EQ(seen, "handle true false");
}

}  // namespace
}  // namespace vesk::python
