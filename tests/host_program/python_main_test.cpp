// Files, modules and standard input run by vesk-host with the real
// extension, compared with what python3 does.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

// Runs scripts, modules, standard input and -e or --statements code through vesk-host and checks
// that status, signal, stdout and stderr match what python3 gives for the same input. Each test
// writes its sources into a scratch_directory and starts the host as a child through
// run_host_program, optionally with process_options carrying standard input. Scripts reach shop
// and vesk without importing them, so the tests expect the host to put both into __main__. The
// last test runs only when the build defines both source and binary folders.
TEST(PythonMainTest, FilesRunAsTheMainModule) {
  const scratch_directory scratch;
  const auto helper = scratch.write("helper_module.py", "VALUE = 'imported from the script folder'\n");
  const auto script = scratch.write("main.py",
                                    "import os, pickle, sys\n"
                                    "from os.path import *\n"
                                    "import helper_module\n"
                                    "class Point:\n"
                                    "    def __init__(self, x): self.x = x\n"
                                    "if __name__ == '__main__':\n"
                                    "    print(sys.argv[1:], basename(__file__), helper_module.VALUE)\n"
                                    "    print(pickle.loads(pickle.dumps(Point(3))).x, type(Point(1)).__module__)\n"
                                    "    print(shop.Cart('ann').owner, sys.path[0] == os.path.dirname(__file__))\n");
  // Arguments after the script, even ones shaped like host options such as -e and --two, must
  // reach sys.argv unchanged, as the first printed list shows.
  const process_result result = run_host_program({script.string(), "one", "-e", "--two"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The pickle round trip only succeeds if Point's module is __main__, and importing helper_module
  // only works because sys.path[0] is the script's folder; the third line checks both.
  EXPECT_EQ(result.out,
            "['one', '-e', '--two'] main.py imported from the script folder\n"
            "3 __main__\n"
            "ann True\n");
  EXPECT_EQ(result.err, "");
}

// A daemon thread that once entered another interpreter keeps a state there;
// the program still ends cleanly with that interpreter left open.
TEST(PythonMainTest, ProgramsEndCleanlyWithInterpretersLeftOpen) {
  const scratch_directory scratch;
  const auto script = scratch.write("open.py",
                                    "import threading, time\n"
                                    "idle = vesk.python.InterpreterPython()\n"
                                    "used = vesk.python.InterpreterPython()\n"
                                    "entered = threading.Event()\n"
                                    "def work():\n"
                                    "    used.evaluate_expr('1', None, None)\n"
                                    "    entered.set()\n"
                                    "    time.sleep(100)\n"
                                    "threading.Thread(target=work, daemon=True).start()\n"
                                    "entered.wait()\n"
                                    "print('end')\n");
  const process_result result = run_host_program({script.string()});
  // Signal is checked before status because a run ended by a signal reports no real exit status;
  // the other tests pair status -1 with SIGINT.
  EXPECT_EQ(result.signal, 0) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "end\n");
}

// Dates first met inside another interpreter (its own datetime made there,
// the main one's on the way back) must leave the main heap sound at exit.
TEST(PythonMainTest, DatesCrossingFromAnotherInterpreterLeaveTheExitSound) {
  const scratch_directory scratch;
  const auto script = scratch.write("dates.py",
                                    "other = vesk.python.InterpreterPython()\n"
                                    "day = other.evaluate_expr('__import__(\"datetime\").date(2020, 1, 2)', None, None)\n"
                                    "try:\n"
                                    "    other.evaluate_expr('int(\"x\")', None, None)\n"
                                    "except ValueError:\n"
                                    "    pass\n"
                                    "print(day)\n");
  const process_result result = run_host_program({script.string()});
  EXPECT_EQ(result.signal, 0) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "2020-01-02\n");
}

TEST(PythonMainTest, UncaughtExceptionsPrintPythonsTraceback) {
  const scratch_directory scratch;
  const auto script = scratch.write("deep.py",
                                    "def inner(x):\n"
                                    "    return 1 / x\n"
                                    "def middle(x):\n"
                                    "    return inner(x)\n"
                                    "def outer():\n"
                                    "    return middle(0)\n"
                                    "print('before')\n"
                                    "outer()\n");
  const process_result result = run_host_program({script.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "before\n");
  const std::string file = "  File \"" + script.string() + "\", line ";
  // Carets and tildes mark the failing call and operator, as python3 prints them; the source lines
  // are read back from the script file.
  EXPECT_EQ(result.err, "Traceback (most recent call last):\n" + file + "8, in <module>\n    outer()\n    ~~~~~^^\n" +
                            file + "6, in outer\n    return middle(0)\n" + file +
                            "4, in middle\n    return inner(x)\n" + file +
                            "2, in inner\n    return 1 / x\n           ~~^~~\nZeroDivisionError: division by zero\n");

  // Errors in the source itself show the line, as python3 does.
  const auto broken = scratch.write("broken.py", "x = (\n");
  // A source that does not compile prints no Traceback header, only the file, line, source, caret
  // and error.
  const process_result syntax = run_host_program({broken.string()});
  EXPECT_EQ(syntax.status, 1);
  EXPECT_EQ(syntax.err, "  File \"" + broken.string() + "\", line 1\n    x = (\n        ^\nSyntaxError: '(' was never closed\n");
}

TEST(PythonMainTest, ExitStatusesAreThoseOfPython) {
  const scratch_directory scratch;
  // An empty err means stderr is not compared for that case; status -1 stands for a process ended
  // by SIGINT.
  const struct {
    const char* label;
    const char* source;
    int status;
    std::string err;  // exactly
  } cases[] = {
      {"sys.exit(n)", "import sys\nsys.exit(3)\n", 3, ""},
      {"sys.exit()", "import sys\nsys.exit()\n", 0, ""},
      {"exit with a message", "raise SystemExit('stopped here')\n", 1, "stopped here\n"},
      {"KeyboardInterrupt: the process ends by SIGINT",
       "raise KeyboardInterrupt\n",
       -1,
       "Traceback (most recent call last):\n  File \"" + (scratch.path() / "case.py").string() +
           "\", line 1, in <module>\n    raise KeyboardInterrupt\nKeyboardInterrupt\n"},
      {"a coding cookie", "# -*- coding: latin-1 -*-\nimport sys\nsys.exit(len('\xe9'))\n", 1, ""},
      {"UTF-8 by default", "import sys\nsys.exit(len('\xc3\xa9\xc3\xa9'))\n", 2, ""},
  };
  // With a latin-1 cookie the single byte is one character, so len gives 1 and the status is 1;
  // with no cookie the four bytes read as UTF-8 give two characters and status 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same case.py is rewritten each time, which is why the KeyboardInterrupt traceback names
    // that path.
    const auto script = scratch.write("case.py", c.source);
    const process_result result = run_host_program({script.string()});
    EXPECT_EQ(result.status, c.status) << result.err;
    // Only the KeyboardInterrupt case must end by SIGINT; every other case must end normally.
    EXPECT_EQ(result.signal, c.status == -1 ? SIGINT : 0);
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    }
  }

  // A NUL byte and an undecodable byte are syntax errors.
  for (const std::string& source : {std::string("x = 1\0\n", 7), std::string("s = '\xe9'\n")}) {
    const auto script = scratch.write("bad.py", source);
    const process_result result = run_host_program({script.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("SyntaxError: "), std::string::npos) << result.err;
  }

  // A file that cannot be opened is a usage error, before any Python runs.
  const std::string missing = (scratch.path() / "missing.py").string();
  const process_result absent = run_host_program({missing});
  EXPECT_EQ(absent.status, 2);
  // As python3 does, the message starts with the program's own name and the status is 2.
  EXPECT_EQ(absent.err, host_program + ": can't open file '" + missing + "': [Errno 2] No such file or directory\n");
}

TEST(PythonMainTest, ModulesAndStandardInputRunAsMain) {
  process_options input;
  input.input = "{\"b\": [1, 2], \"a\": null}";
  // json.tool reads the object from standard input, sorts its keys and indents by four spaces.
  const process_result tool = run_host_program({"-m", "json.tool", "--sort-keys"}, input);
  EXPECT_EQ(tool.status, 0) << tool.err;
  EXPECT_EQ(tool.out, "{\n    \"a\": null,\n    \"b\": [\n        1,\n        2\n    ]\n}\n");

  process_options script;
  script.input = "import sys\nprint(__name__, sys.argv, shop.Cart.standard_discount())\nraise ValueError('piped')\n";
  // With no arguments the host reads the program from standard input: __name__ is __main__,
  // sys.argv is [''], and 10.0 is what standard_discount returns.
  const process_result piped = run_host_program({}, script);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, "__main__ [''] 10.0\n");
  // Frames from <stdin> show no source line, since the input cannot be read back.
  EXPECT_EQ(piped.err,
            "Traceback (most recent call last):\n  File \"<stdin>\", line 3, in <module>\nValueError: piped\n");
}

// -e prints the repr of its result except for a str, which prints as it is; None is printed too.
TEST(PythonMainTest, ResultsPrintAsPythonsRepr) {
  const struct {
    const char* code;
    const char* out;
  } cases[] = {
      {"__import__('decimal').Decimal('1.10')", "Decimal('1.10')\n"},
      {"__import__('datetime').date(2020, 1, 2)", "datetime.date(2020, 1, 2)\n"},
      {"[1, 'a', None, 2.0]", "[1, 'a', None, 2.0]\n"},
      {"b'x'", "b'x'\n"},
      {"'text as it is'", "text as it is\n"},
      {"None", "None\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const process_result result = run_host_program({"-e", c.code});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  // The body may return; sys.argv[0] is the option itself and the remaining arguments follow it.
  const process_result statements = run_host_program({"--statements", "import sys\nreturn sys.argv", "a"});
  EXPECT_EQ(statements.out, "['--statements', 'a']\n");
}

// -e sets up __main__, sys.argv and sys.path as python3 -c does and runs the
// exit steps after, without loading the parser that wraps statements: a
// plain expression needs none of it.
TEST(PythonMainTest, ExpressionsRunInPython3sSettingWithoutTheStatementParser) {
  // The first case shows neither ast nor re is loaded; -e stands in sys.argv[0] as -c does for
  // python3, sys.path[0] is empty, and __main__ gains no sys binding. In the atexit case register
  // returns print, which is truthy, so the and yields 'first', printed before the exit handler
  // runs.
  const struct {
    std::vector<std::string> arguments;
    const char* out;
  } cases[] = {
      {{"-e", "[m for m in ('ast', 're') if m in __import__('sys').modules]"}, "[]\n"},
      {{"-e", "__import__('sys').argv", "a", "-b"}, "['-e', 'a', '-b']\n"},
      {{"-e", "(__import__('__main__').shop is shop, __import__('sys').path[0])"}, "(True, '')\n"},
      {{"-e", "'sys' in vars(__import__('__main__'))"}, "False\n"},
      {{"-e", "__import__('atexit').register(print, 'at exit') and 'first'"}, "first\nat exit\n"},
      // Statements still get their wrapping, loaded on their first use.
      {{"--statements", "x = 2\nreturn x * 'ab'"}, "abab\n"},
  };
  for (const auto& c : cases) {
    // arguments[1] is the code itself, which names the case in a failure.
    SCOPED_TRACE(c.arguments[1]);
    const process_result result = run_host_program(c.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// Host evaluations end as python3 -c does after an unhandled
// KeyboardInterrupt: by SIGINT, after the traceback.
TEST(PythonMainTest, HostEvaluationsEndBySigintAfterKeyboardInterrupt) {
  // The first two raise KeyboardInterrupt from a statement and from inside an expression; the
  // third only carries the word in a ValueError message and must end with status 1 and no signal,
  // so the final check on stderr holds for all three.
  const struct {
    std::vector<std::string> arguments;
    int signal;
    int status;
  } cases[] = {
      {{"--statements", "raise KeyboardInterrupt"}, SIGINT, -1},
      {{"-e", "(_ for _ in ()).throw(KeyboardInterrupt('stop'))"}, SIGINT, -1},
      {{"--statements", "raise ValueError('KeyboardInterrupt')"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const process_result result = run_host_program(c.arguments);
    EXPECT_EQ(result.signal, c.signal) << result.err;
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find("KeyboardInterrupt"), std::string::npos) << result.err;
  }
}

#if defined(VESK_SOURCE_DIR) && defined(VESK_BINARY_DIR)
// scripts/run always builds into build/, so with another binary folder it would test a different
// build; an up-to-date build must write nothing to stderr.
TEST(RunScriptTest, AnUpToDateBuildRunsQuietly) {
  const std::filesystem::path source = VESK_SOURCE_DIR;
  if (std::filesystem::path(VESK_BINARY_DIR) != source / "build") GTEST_SKIP() << "scripts/run builds build/ only";
  const process_result result = run_process({(source / "scripts" / "run").string(), "-e", "1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "1\n");
  EXPECT_EQ(result.err, "");
}
#endif

}  // namespace
}  // namespace vesk_host_test
