// vesk-host against python3.13, option by option: the same command line
// gives the same output, messages and exit status (the program's path, in
// the messages that name it, aside).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

// The python3.13 of the installation the program embeds.
std::string installed_python() {
  // end='' leaves no newline, so the output is the path itself.
  const process_result result =
      run_host_program({"-c", "import os, sys; print(os.path.join(sys.base_prefix, 'bin', 'python3.13'), end='')"});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// Replaces every occurrence of from. Searching resumes after each inserted text, so a to that
// contains from is not replaced again. An empty from leaves the text unchanged. Example:
// ("/x/python3.13: err", "/x/python3.13", "/b/vesk-host") gives "/b/vesk-host: err".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// By default a case has no standard input and no environment changes.
struct parity_case {
  std::vector<std::string> arguments;
  std::optional<std::string> input = std::nullopt;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
};

// Runs python3.13 and the host program with the same arguments and options. Statuses and signals
// must match exactly. Outputs must match once python3's own path in them is swapped for the host
// program's.
void expect_same(const std::string& python, const parity_case& c) {
  std::string label;
  for (const auto& argument : c.arguments) label += argument + " ";
  SCOPED_TRACE(label);
  process_options options;
  options.input = c.input;
  options.environment = c.environment;
  // The 60-second deadline gives each side time for slow cases such as the module runs.
  options.deadline = std::chrono::seconds(60);
  std::vector<std::string> python_command{python};
  python_command.insert(python_command.end(), c.arguments.begin(), c.arguments.end());
  const process_result expected = run_process(python_command, options);
  const process_result actual = run_host_program(c.arguments, options);
  EXPECT_EQ(actual.status, expected.status) << actual.err;
  EXPECT_EQ(actual.signal, expected.signal);
  EXPECT_EQ(actual.out, replaced(expected.out, python, host_program));
  EXPECT_EQ(actual.err, replaced(expected.err, python, host_program));
}

TEST(Python3ParityTest, OptionsHaveTheirPython3Effects) {
  const std::string python = installed_python();
  ASSERT_TRUE(std::filesystem::exists(python)) << python;
  const scratch_directory scratch;
  const auto directory = scratch.path() / "app";
  scratch.write("app/__main__.py", "import sys\nprint('directory', __name__, sys.argv[1:])\n");
  const auto archive = scratch.path() / "app.pyz";
  // The archive is built with python3.13 itself, so both programs run the same zipapp.
  ASSERT_EQ(run_process({python, "-m", "zipapp", directory.string(), "-o", archive.string()}).status, 0);
  const std::string script = scratch.write("script.py", "import sys\nprint(__file__ == sys.argv[0], sys.argv[1:])\n").string();

  // Each case runs the same command line under both programs. The environment cases check that -E
  // ignores PYTHONOPTIMIZE and that PYTHONSAFEPATH acts like -P. The "-i" case feeds the prompt
  // from standard input after -c has run. The bare "-c", "-m", "-X" and unknown options must fail
  // with python3's usage messages and statuses.
  const parity_case cases[] = {
      // -c: __main__, sys.argv, exit statuses, tracebacks with source lines
      {{"-c", "import sys; print(__name__, sys.argv, sys.orig_argv[1:], sys.path[0])", "a", "-x", "--"}},
      {{"-c", "import sys; sys.exit(4)"}},
      {{"-c", "raise SystemExit('stopped')"}},
      {{"-c", "def f():\n    return 1 / 0\nf()"}},
      {{"-c", "raise KeyboardInterrupt"}},
      {{"-c", "exec('import json'); print(json.__name__)"}},
      {{"-c", "import pickle\nclass A: pass\nprint(type(pickle.loads(pickle.dumps(A()))).__name__)"}},
      {{"-c"}},
      // what to run: standard input with arguments, a directory, an archive, a module
      {{"-", "x", "-y"}, "import sys\nprint(sys.argv, __name__)\n"},
      {{}, "print('from stdin')\nraise ValueError('piped')\n"},
      {{directory.string(), "arg"}},
      {{archive.string(), "arg"}},
      {{script, "a"}},
      {{"-m", "json.tool", "--sort-keys"}, "{\"b\": 1, \"a\": null}"},
      {{"-m"}},
      {{"-m", "no_such_module_anywhere"}},
      {{scratch.path().string() + "/missing.py"}},
      // options
      {{"-V"}},
      {{"--version"}},
      {{"-VV"}},
      {{"-Z"}},
      {{"--bogus"}},
      {{"-X"}},
      {{"-q", "-c", "import sys; print(sys.flags.quiet)"}},
      {{"-u", "-c", "import sys; print(sys.stdout.write_through)"}},
      {{"-O", "-c", "print(__debug__)"}},
      {{"-OO", "-c", "import sys; print(sys.flags.optimize)"}},
      {{"-B", "-c", "import sys; print(sys.dont_write_bytecode)"}},
      {{"-I", "-c", "import sys; print(sys.flags.isolated, sys.flags.safe_path, sys.path[0])"}},
      {{"-E", "-c", "import sys; print(sys.flags.ignore_environment)"}, {}, {{"PYTHONOPTIMIZE", "1"}}},
      {{"-s", "-c", "import sys; print(sys.flags.no_user_site)"}},
      {{"-S", "-c", "import sys; print('site' in sys.modules)"}},
      {{"-P", "-c", "import sys; print(sys.path[0])"}},
      {{"-c", "import sys; print(sys.path[0])"}, {}, {{"PYTHONSAFEPATH", "1"}}},
      {{"-b", "-c", "import sys; print(sys.flags.bytes_warning)"}},
      {{"-bb", "-c", "print(b'' == '')"}},
      {{"-X", "dev", "-c", "import sys; print(sys.flags.dev_mode)"}},
      {{"-Xutf8", "-c", "import sys; print(sys.flags.utf8_mode)"}},
      {{"-W", "error", "-c", "import warnings; warnings.warn('x')"}},
      {{"-Wignore", "-c", "import warnings; warnings.warn('x'); print('quiet')"}},
      {{"-i", "-c", "x = 5"}, "print(x + 1)\n"},
      {{"-d", "-c", "import sys; print(sys.flags.debug)"}},
      {{"-R", "-c", "import sys; print(sys.flags.hash_randomization)"}},
      {{"--check-hash-based-pycs", "always", "-c", "import sys; print(sys.flags.optimize)"}},
      // signals as python3 sets them up
      {{"-c", "import signal as s; print(s.getsignal(s.SIGPIPE), s.getsignal(s.SIGXFSZ), s.getsignal(s.SIGINT))"}},
      {{"-c", "import os\nr, w = os.pipe()\nos.close(r)\ntry:\n    os.write(w, b'x')\nexcept BrokenPipeError:\n"
              "    print('broken pipe')"}},
      {{"-c", "import subprocess\nprint(subprocess.run(['sh', '-c', 'trap -p PIPE; echo $?'], capture_output=True,"
              " text=True).stdout.strip())"}},
      // logging as python3 has it, printing included
      {{"-c", "import logging\nlogging.warning('plain')\nlogging.info('dropped')\nprint(logging.root.level)"}},
      {{"-c", "import logging\nlogging.basicConfig(level=logging.DEBUG, format='%(levelname)s|%(name)s|%(message)s')\n"
              "logging.getLogger('x').debug('shown')\nlogging.info('too')"}},
      {{"-c", "import logging, sys\nlogging.basicConfig(stream=sys.stdout, format='%(message)s')\n"
              "logging.error('to stdout')"}},
      // a finder of the script's, ahead of the others, is asked once
      {{"-c", "import sys\nclass F:\n    def find_spec(self, name, path=None, target=None):\n"
              "        if name == 'logging': print('asked')\nsys.meta_path.insert(0, F())\nimport logging"}},
  };
  // Each case is labelled with its arguments, so a mismatch names the command line.
  for (const auto& c : cases) expect_same(python, c);
}

// -h lists python3's options, then the program's own.
TEST(Python3ParityTest, HelpListsPython3sOptionsThenTheProgramsOwn) {
  const std::string python = installed_python();
  for (const char* flag : {"-h", "--help", "-?"}) {
    SCOPED_TRACE(flag);
    const process_result expected = run_process({python, flag});
    const process_result actual = run_host_program({flag});
    EXPECT_EQ(actual.status, 0);
    EXPECT_EQ(actual.err, "");
    const std::string python3_help = replaced(expected.out, python, host_program);
    // ASSERT stops the test here, because the suffix taken next only means something when the
    // prefix matches.
    ASSERT_EQ(actual.out.substr(0, python3_help.size()), python3_help);
    // Whatever follows python3's help text is the program's own options section.
    const std::string own = actual.out.substr(python3_help.size());
    // Each option with its argument name only has to appear somewhere in that section.
    for (const char* option : {"-e expr", "--statements code", "--stubs module", "--extension path"}) {
      EXPECT_NE(own.find(option), std::string::npos) << option;
    }
  }
}

// What python3 has not: the host modules, as globals of whatever runs.
TEST(Python3ParityTest, HostModulesAreGlobalsOfMain) {
  const scratch_directory scratch;
  // The script uses shop without importing it, so it runs only if the host modules are globals of
  // __main__.
  const auto script = scratch.write("uses_shop.py", "print(__name__, shop.Cart.standard_discount())\n");
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
  } cases[] = {
      {{"-c", "print(__name__, shop.Cart.standard_discount())"}, {}},
      {{script.string()}, {}},
      {{"-"}, "print(__name__, shop.Cart.standard_discount())\n"},
      {{"-m", "uses_shop"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    process_options options;
    options.input = c.input;
    // PYTHONPATH lets "-m uses_shop" find the script. For the other cases it changes nothing they
    // rely on.
    options.environment = {{"PYTHONPATH", scratch.path().string()}};
    const process_result result = run_host_program(c.arguments, options);
    EXPECT_EQ(result.status, 0) << result.err;
    // Each way of running, including -m, must name the code __main__ and see shop.
    EXPECT_EQ(result.out, "__main__ 10.0\n");
  }
}

}  // namespace
}  // namespace vesk_host_test
