/*
 * Splits the command line between the host program's own options and python3's, stopping at the
 * first argument that is not an option. Host modes (-e, --statements, --stubs) take one value and
 * end the scan. --extension and -o are consumed wherever they appear among the options. Every
 * other option is copied into python_argv, together with any separate value it takes. After the
 * scan, what is left becomes python_argv's tail in python mode, or `arguments` in a host mode. A
 * usage mistake comes back as an early_exit that prints python3-style text.
 */
#include "host_program/command_line.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vesk_host {

namespace {

// Python's options that take a value, in the value's own argument or glued
// to the letter (-Wdefault, -Xdev).
constexpr std::string_view valued_letters = "cmWX";

// A mistake worded as python3 words its own.
early_exit usage_mistake(const std::string& program, const std::string& message) {
  // Nothing goes to stdout; the message and usage go to stderr with usage_status (2).
  return early_exit{usage_status, {},
                    message + "\nusage: " + program + " [option] ... [-c cmd | -m mod | file | -] [arg] ...\n" +
                        "Try `vesk-host -h' for more information.\n"};
}

// The value of a program option given as "--name=value" or "--name value";
// nothing when the argument is not that option.
struct option_value {
  bool matched = false;
  bool missing = false;
  std::string value;
};

// On a match, i is left on the last argument consumed, so the caller's ++i moves past the value.
// Only names starting with "--" also accept the glued form: "--extension=lib.so" gives "lib.so",
// and "--extension=" gives an empty value. "-o=x" does not match.
option_value take_value(std::string_view name, int argc, const char* const* argv, int& i) {
  const std::string_view argument = argv[i];
  if (argument == name) {
    // The option is the last argument, so there is no value to take.
    if (i + 1 >= argc) return {true, true, {}};
    return {true, false, argv[++i]};
  }
  if (name.starts_with("--") && argument.size() > name.size() && argument.starts_with(name) &&
      argument[name.size()] == '=') {
    return {true, false, std::string(argument.substr(name.size() + 1))};
  }
  return {};
}

// Scans one cluster of python3's short options ("-bb", "-Wdefault", "-c1").
// The count of following arguments the cluster's value takes (0 or 1), and
// whether it ends the options (-c and -m: what follows is the program's).
struct cluster_scan {
  int value_arguments = 0;
  bool ends_options = false;
  bool help = false;
};

// Scanning starts after the dash and stops at the first letter that takes a value, because the
// rest of the cluster is that value. So "-bh" asks for help, while in "-Wh" the 'h' is W's value.
cluster_scan scan_cluster(std::string_view cluster) {
  cluster_scan scan;
  for (std::size_t k = 1; k < cluster.size(); ++k) {
    const char letter = cluster[k];
    if (letter == 'h' || letter == '?') scan.help = true;
    if (valued_letters.find(letter) == std::string_view::npos) continue;
    // A valued letter at the end of the cluster takes the next argument: "-W default" gives 1,
    // "-Wdefault" gives 0.
    scan.value_arguments = k + 1 < cluster.size() ? 0 : 1;
    scan.ends_options = letter == 'c' || letter == 'm';
    break;
  }
  return scan;
}

}  // namespace

std::variant<options, early_exit> parse_command_line(int argc, const char* const* argv) {
  options parsed;
  // With argc 0 the name falls back to "vesk-host".
  const std::string program = argc > 0 ? argv[0] : "vesk-host";
  parsed.python_argv.push_back(program);
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // "--", "-" and non-options are not consumed here; in python mode they reach python_argv at
    // the copy below.
    if (argument == "--" || argument == "-" || argument.empty() || argument.front() != '-') break;

    struct host_mode {
      std::string_view name;
      run_mode mode;
    };
    bool host_mode_found = false;
    for (const host_mode& mode : {host_mode{"-e", run_mode::expression}, host_mode{"--statements", run_mode::statements},
                                  host_mode{"--stubs", run_mode::stubs}}) {
      const option_value value = take_value(mode.name, argc, argv, i);
      if (!value.matched) continue;
      if (value.missing) return usage_mistake(program, "Argument expected for the " + std::string(mode.name) + " option");
      parsed.mode = mode.mode;
      parsed.argument = value.value;
      host_mode_found = true;
      break;
    }
    if (host_mode_found) {
      // i is on the value, or on the option itself for the "=value" form; either way, this moves
      // past it.
      ++i;
      break;
    }
    if (const option_value value = take_value("--extension", argc, argv, i); value.matched) {
      if (value.missing) return usage_mistake(program, "Argument expected for the --extension option");
      parsed.extension = value.value;
      continue;
    }
    if (const option_value value = take_value("-o", argc, argv, i); value.matched) {
      if (value.missing) return usage_mistake(program, "Argument expected for the -o option");
      parsed.output = value.value;
      continue;
    }

    parsed.python_argv.emplace_back(argument);
    if (argument.starts_with("--")) {
      if (argument == "--help" || argument == "--help-all") parsed.help = true;
      // The value is passed on only when one exists; otherwise CPython reports it missing.
      if (argument == "--check-hash-based-pycs" && i + 1 < argc) parsed.python_argv.emplace_back(argv[++i]);
      continue;
    }
    const cluster_scan scan = scan_cluster(argument);
    parsed.help = parsed.help || scan.help;
    if (scan.value_arguments > 0 && i + 1 < argc) parsed.python_argv.emplace_back(argv[++i]);
    if (scan.ends_options) {
      // For "-c code a b": i starts on "-c", moves to "code" when the value is taken, then here to
      // "a", so "a b" are the program's arguments.
      ++i;
      break;
    }
  }

  if (parsed.mode == run_mode::python) {
    parsed.python_argv.insert(parsed.python_argv.end(), argv + i, argv + argc);
  } else {
    // The stubs' file may also follow the module.
    if (parsed.mode == run_mode::stubs && i + 1 < argc && std::string_view(argv[i]) == "-o") {
      parsed.output = argv[i + 1];
      i += 2;
    }
    parsed.arguments.assign(argv + i, argv + argc);
  }
  // -o also counts when given before --stubs, as in "-o out --stubs mod".
  if (parsed.output && parsed.mode != run_mode::stubs) {
    return usage_mistake(program, "The -o option goes with --stubs only");
  }
  if (parsed.mode == run_mode::stubs && !parsed.arguments.empty()) {
    return usage_mistake(program, "Unexpected argument after --stubs MODULE: " + parsed.arguments.front());
  }
  return parsed;
}

std::string host_options_help() {
  return "\nOptions of vesk-host (before the program's own arguments):\n"
         "-e expr        : evaluate the expression with the host modules and print its\n"
         "                 value; what follows is sys.argv[1:]\n"
         "--statements code : run the code as the statements of a host evaluation (a\n"
         "                 top-level return gives the printed result, unless None)\n"
         "--stubs module [-o file] : print (or write) the Python stubs of a host module\n"
         "--extension path : load the language extension from this shared library\n"
         "                 instead of libvesk_python.so beside the executable or\n"
         "                 installed with it\n"
         "Host modules are globals of __main__ for -c, -m, files and the prompt.\n";
}

}  // namespace vesk_host
