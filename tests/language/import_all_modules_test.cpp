// importAllModules in the host program, run as a child with a deadline:
// packages that list themselves again, imports that prompt, print, fail,
// interrupt or start threads that call back in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "entry/gil.hpp"
#include "host_program/test_support.hpp"
#include "language/module_catalogue.hpp"
#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"

namespace {

using vesk_host_test::process_result;
using vesk_host_test::scratch_directory;

// Runs `body` (a method body) in vesk-host with the scratch folder first on
// sys.path; L is LanguagePython.
process_result run_catalogue(const scratch_directory& folder, const std::string& body,
                             std::chrono::seconds deadline = std::chrono::seconds(120)) {
  vesk_host_test::process_options options;
  options.deadline = deadline;
  const std::string script = "import sys\nsys.path.insert(0, " + std::string("'") + folder.path().string() +
                             "')\nL = vesk.python.LanguagePython\n" + body;
  return vesk_host_test::run_process({VESK_HOST_PROGRAM, "--extension", VESK_EXTENSION_BINARY, "--statements", script},
                                     options);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The warning lines the catalogue wrote about the given modules.
std::vector<std::string> warnings_about(const std::string& err, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(err)) {
    if (line.rfind("WARNING: Unable to import the module " + prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// Each module file is imported once, whatever names reach it, and packages
// nest no deeper than the bound. Each package's __init__ counts its runs.
TEST(ImportAllModulesTest, EachModuleFileOnceAndPackagesBounded) {
  const std::string counting =
      "import builtins\n"
      "builtins.runs = getattr(builtins, 'runs', {})\n"
      "builtins.runs[__name__.split('.')[0]] = builtins.runs.get(__name__.split('.')[0], 0) + 1\n"
      // Without a bound elsewhere, a walk that loops ends here.
      "if builtins.runs[__name__.split('.')[0]] > 30:\n"
      "    raise ImportError('looped')\n";
  scratch_directory folder;
  // Appends the folder holding it to its own __path__.
  folder.write("qloop/__init__.py", counting + "import os\n__path__.append(os.path.dirname(os.path.dirname(__file__)))\n");
  // Holds a link to its own folder.
  folder.write("qlinked/__init__.py", counting);
  std::filesystem::create_directory_symlink(".", folder.path() / "qlinked" / "sub");
  // Twenty real folders, one in the other.
  std::string nested = "qdeep";
  for (int i = 0; i < 20; ++i) {
    folder.write(nested + "/__init__.py", counting);
    nested += "/p" + std::to_string(i);
  }
  const process_result result = run_catalogue(folder,
                                              "L.importAllModules()\n"
                                              "import builtins\n"
                                              "def depth(m):\n"
                                              "    n = 0\n"
                                              "    while True:\n"
                                              "        try:\n"
                                              "            m = getattr(m, 'p%d' % n)\n"
                                              "        except Exception:\n"
                                              "            return n\n"
                                              "        n += 1\n"
                                              "return (sorted(builtins.runs.items()), depth(python.qdeep))\n",
                                              std::chrono::seconds(120));
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.out, "([('qdeep', 17), ('qlinked', 1), ('qloop', 1)], 16)\n") << result.err;
}

// Imports read from an empty input and write nothing to the program's
// output; standard input stays open (a pipe nobody writes to) meanwhile.
TEST(ImportAllModulesTest, ImportsThatPromptOrPrintNeitherWaitNorWrite) {
  scratch_directory folder;
  folder.write("qasks.py", "answer = input('your name? ')\n");
  folder.write("qprints.py", "import sys\nprint('printed at import')\nsys.stderr.write('written at import\\n')\n");
  const process_result result = run_catalogue(folder,
                                              "import os\n"
                                              "read_end, write_end = os.pipe()\n"
                                              "os.dup2(read_end, 0)\n"
                                              "L.importAllModules()\n"
                                              "print('after')\n"
                                              "return (hasattr(python, 'qasks'), hasattr(python, 'qprints'))\n",
                                              std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.out << result.err;
  EXPECT_EQ(result.out, "after\n(False, True)\n");
  EXPECT_EQ(result.err.find("at import"), std::string::npos) << result.err;
  EXPECT_EQ(warnings_about(result.err, "qasks"),
            (std::vector<std::string>{"WARNING: Unable to import the module qasks: EOFError: EOF when reading a line"}));
}

// Failing imports are logged, one line each, with a count; interrupts and
// exits stop the catalogue and reach the caller, which may call again.
TEST(ImportAllModulesTest, FailuresAreLoggedAndInterruptsReachTheCaller) {
  struct row {
    const char* module;
    const char* source;
    const char* expected;
    const char* warning;  // about the module, or nothing
  };
  const row rows[] = {
      {"qa_raises", "raise ValueError('broken at import')\n", "None", "ValueError: broken at import"},
      // The second run meets the module again and logs its ImportError.
      {"qa_exits", "import sys\nsys.exit(5)\n", "SystemExit (5,)", "ImportError: second time"},
      {"qa_interrupts", "raise KeyboardInterrupt('stop')\n", "KeyboardInterrupt ('stop',)",
       "ImportError: second time"},
      // A real Ctrl-C, delivered while the import runs.
      {"qa_signalled", "import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\ntime.sleep(5)\n",
       "KeyboardInterrupt ()", "ImportError: second time"},
      // A real Ctrl-C while the module's members are converted, in code
      // whose failure the conversion leaves out.
      {"qa_converted",
       "import os, signal\n"
       "class Interrupting:\n"
       "    def __get__(self, obj, owner):\n"
       "        os.kill(os.getpid(), signal.SIGINT)\n"
       "        for _ in range(1000000):\n"
       "            pass\n"
       "        return [1]\n"
       "class Holder:\n"
       "    member = Interrupting()\n",
       "KeyboardInterrupt ()", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.module);
    scratch_directory folder;
    // Only the first run imports the module: a stopped catalogue starts over
    // and runs to its end the second time.
    folder.write("qz_after.py", "import builtins\nbuiltins.after_runs = getattr(builtins, 'after_runs', 0) + 1\n");
    const std::string first_only = std::string("import builtins\n") + "if getattr(builtins, 'ran', False):\n" +
                                   "    raise ImportError('second time')\n" + "builtins.ran = True\n";
    folder.write(std::string(r.module) + ".py", first_only + r.source);
    const process_result result = run_catalogue(folder,
                                                "import builtins\n"
                                                "def call():\n"
                                                "    try:\n"
                                                "        return repr(L.importAllModules())\n"
                                                "    except BaseException as e:\n"
                                                "        return type(e).__name__ + ' ' + repr(e.args)\n"
                                                "first = call()\n"
                                                "second = call()\n"
                                                "return '%s|%s|%d' % (first, second, getattr(builtins, 'after_runs', 0))\n",
                                                std::chrono::seconds(120));
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.out, std::string(r.expected) + "|None|1\n") << result.err;
    std::vector<std::string> expected_lines;
    if (r.warning) {
      expected_lines.push_back("WARNING: Unable to import the module " + std::string(r.module) + ": " + r.warning);
    }
    EXPECT_EQ(warnings_about(result.err, r.module), expected_lines);
    // Every failure has its line, and the count says how many there were.
    const std::vector<std::string> all = warnings_about(result.err, "");
    EXPECT_NE(result.err.find("WARNING: importAllModules: " + std::to_string(all.size()) +
                              " modules could not be imported."),
              std::string::npos)
        << result.err;
  }
}

// A second caller waits without using the processor; a thread that an
// import starts and joins gets an Error at once instead of waiting.
TEST(ImportAllModulesTest, CallersWaitAndThreadsOfImportsDoNotDeadlock) {
  scratch_directory folder;
  folder.write("qa_slow.py", "import time\ntime.sleep(1.5)\n");
  folder.write("qb_spawns.py",
               "import builtins, threading\n"
               "def run():\n"
               "    try:\n"
               "        builtins.spawned = repr(builtins.L.importAllModules())\n"
               "    except Exception as e:\n"
               "        builtins.spawned = str(e)\n"
               "t = threading.Thread(target=run)\n"
               "t.start()\n"
               "t.join()\n");
  const process_result result = run_catalogue(folder,
                                              "import builtins, threading, time\n"
                                              "builtins.L = L\n"
                                              "waited = {}\n"
                                              "def wait():\n"
                                              "    time.sleep(0.5)\n"
                                              "    start, cpu = time.monotonic(), time.thread_time()\n"
                                              "    L.importAllModules()\n"
                                              "    waited['wall'] = time.monotonic() - start\n"
                                              "    waited['cpu'] = time.thread_time() - cpu\n"
                                              "    waited['done'] = hasattr(python, 'qb_spawns')\n"
                                              "waiter = threading.Thread(target=wait)\n"
                                              "waiter.start()\n"
                                              "L.importAllModules()\n"
                                              "waiter.join()\n"
                                              "return (builtins.spawned, waited['done'], waited['wall'] > 0.5, "
                                              "waited['cpu'] < 0.25 * waited['wall'])\n",
                                              std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.out << result.err;
  EXPECT_EQ(result.out, "('The module catalogue is being built on another thread.', True, True, True)\n")
      << result.err;
}

// A thread building a Python class gets an Error instead of waiting for a
// catalogue whose import waits for that very class.
TEST(ImportAllModulesTest, ClassBuildersDoNotWaitForTheCatalogue) {
  scratch_directory folder;
  folder.write("qa_converts.py",
               "import builtins\n"
               "st = builtins.st\n"
               "st['importing'].set()\n"
               "st['claimed'].wait(10)\n"
               "builtins.vesk.List().append(st['X'])\n");
  const process_result result = run_catalogue(folder,
                                              "import builtins, threading, time\n"
                                              "builtins.vesk = vesk\n"
                                              "st = builtins.st = {'importing': threading.Event(), "
                                              "'claimed': threading.Event(), 'seen': []}\n"
                                              "class M(type):\n"
                                              "    def __getattribute__(cls, name):\n"
                                              "        if name == '__doc__' and not st['claimed'].is_set():\n"
                                              "            st['claimed'].set()\n"
                                              "            time.sleep(0.3)\n"
                                              "            try:\n"
                                              "                L.importAllModules()\n"
                                              "            except Exception as e:\n"
                                              "                st['seen'].append(str(e))\n"
                                              "        return type.__getattribute__(cls, name)\n"
                                              "class X(metaclass=M): pass\n"
                                              "st['X'] = X\n"
                                              "worker = threading.Thread(target=L.importAllModules)\n"
                                              "worker.start()\n"
                                              "st['importing'].wait(30)\n"
                                              "vesk.List().append(X)\n"
                                              "worker.join()\n"
                                              "return (st['seen'], hasattr(python, 'qa_converts'))\n",
                                              std::chrono::seconds(30));
  ASSERT_FALSE(result.timed_out) << result.out << result.err;
  EXPECT_EQ(result.out, "(['The module catalogue is being built on another thread.'], True)\n") << result.err;
}

// A Ctrl-C that came before the catalogue started, its handler not run yet,
// stops the catalogue before any import.
TEST(ImportAllModulesTest, AnInterruptPendingAtTheStartStopsIt) {
  scratch_directory folder;
  folder.write("qa_marker.py", "import builtins\nbuiltins.marker_ran = True\n");
  // What the catalogue imports itself comes before the path is narrowed.
  const std::string set_up = "import importlib.util, inspect, io, os.path, pkgutil, signal, sys\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
                             "sys.path[:] = ['" + folder.path().string() + "']\n";
  const auto outcome = vesk::python::testing::run_forked(
      [&] {
        {
          vesk::python::gil_guard gil;
          if (!vesk::python::testing::python_run(set_up.c_str(), "sys")) return 2;
          PyErr_SetInterrupt();
        }
        const vesk::Any result = vesk::python::import_all_modules();
        vesk::python::gil_guard gil;
        const bool ran = PyDict_GetItemString(PyEval_GetBuiltins(), "marker_ran") != nullptr;
        const auto error = vesk::Error::cast(result);
        if (!error) return ran ? 3 : 4;
        if (vesk::python::testing::message_of(*error).rfind("KeyboardInterrupt", 0) != 0) return 5;
        return ran ? 6 : 0;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status, 0);
}

// A module whose finder fails is reported once, and not imported: each
// failure has one line.
TEST(ImportAllModulesTest, ModulesThatCannotBeFoundAreReportedOnce) {
  scratch_directory folder;
  folder.write("qa_find_raises.py", "import builtins\nbuiltins.imported.append(__name__)\n");
  folder.write("qa_location_raises.py", "import builtins\nbuiltins.imported.append(__name__)\n");
  const process_result result = run_catalogue(folder,
                                              "import builtins, importlib.machinery\n"
                                              "builtins.imported = []\n"
                                              "class Unanswerable:\n"
                                              "    def __bool__(self):\n"
                                              "        raise RuntimeError('no answer')\n"
                                              "class Finder:\n"
                                              "    def find_spec(self, name, path=None, target=None):\n"
                                              "        if name == 'qa_find_raises':\n"
                                              "            raise RuntimeError('not findable')\n"
                                              "        if name == 'qa_location_raises':\n"
                                              "            spec = importlib.machinery.ModuleSpec(name, None, origin='/nowhere.py')\n"
                                              "            spec.has_location = Unanswerable()\n"
                                              "            return spec\n"
                                              "        return None\n"
                                              "sys.meta_path.insert(0, Finder())\n"
                                              "L.importAllModules()\n"
                                              "return builtins.imported\n",
                                              std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.out, "[]\n") << result.err;
  EXPECT_EQ(warnings_about(result.err, "qa_"),
            (std::vector<std::string>{"WARNING: Unable to import the module qa_find_raises: RuntimeError: not findable",
                                      "WARNING: Unable to import the module qa_location_raises: RuntimeError: no answer"}));
}

// A program whose own Ctrl-C handler lets the interrupt pass keeps its
// choice: the catalogue runs to its end.
TEST(ImportAllModulesTest, AnInterruptThatTheProgramIgnoresStopsNothing) {
  scratch_directory folder;
  folder.write("qa_signals.py", "import os, signal\nos.kill(os.getpid(), signal.SIGINT)\nfor _ in range(100000):\n    pass\n");
  folder.write("qz_after.py", "x = 1\n");
  const process_result result = run_catalogue(folder,
                                              "import signal\n"
                                              "seen = []\n"
                                              "signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))\n"
                                              "try:\n"
                                              "    outcome = repr(L.importAllModules())\n"
                                              "except BaseException as e:\n"
                                              "    outcome = repr(e)\n"
                                              "return (outcome, seen, hasattr(python, 'qz_after'))\n",
                                              std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.out, "('None', [2], True)\n") << result.err;
}

}  // namespace
