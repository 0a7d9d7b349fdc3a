// The stubs vesk-host writes, read by a real type checker: the stubs must be
// accepted, and scripts using them checked as Python editors would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

// Checks the stubs vesk-host writes with pyright: the stubs alone, scripts using them, every host
// module and the README's examples must give the expected diagnostics. StubsCheckerTest writes a
// pyrightconfig.json into its scratch folder in SetUp; write_stubs puts a module's .pyi there and
// check runs pyright on that folder, turning its output into a checker_report. Stubs must be
// written before check runs, since pyright resolves imports from the folder. Other tests run the
// host alone: stubs asked for by a catalogue name, imports the catalogue refuses, and the first
// stubs of a process made at any recursion depth.
const std::string pyright = VESK_PYRIGHT;

// The stubs live only as a .pyi: the module exists in the host alone, so
// the checker's note that it has no source is expected.
constexpr const char* checker_config = R"({
  "pythonVersion": "3.13",
  "typeCheckingMode": "standard",
  "reportMissingModuleSource": "none"
})";

struct checker_report {
  std::vector<std::string> diagnostics;  // "file:line:column - error: message", paths relative
  std::string summary;                   // "N errors, N warnings, N informations "
  std::string output;
};

class StubsCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failure in SetUp ends the test before its body runs.
    ASSERT_TRUE(std::filesystem::exists(pyright)) << pyright << " is missing: scripts/setup installs it.";
    scratch_.write("pyrightconfig.json", checker_config);
  }

  // Written to the project root as module.pyi, so import shop in a checked script resolves to it.
  void write_stubs(const std::string& module) {
    const std::string file = (scratch_.path() / (module + ".pyi")).string();
    const process_result result = run_process({host_program, "--stubs", module, "-o", file});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // -p makes pyright use the scratch folder's config; with no files listed it checks the whole
  // project, as StubsOfEveryHostModuleAreAccepted relies on.
  checker_report check(const std::vector<std::string>& files) {
    std::vector<std::string> arguments{pyright, "-p", scratch_.path().string()};
    for (const std::string& file : files) arguments.push_back((scratch_.path() / file).string());
    process_options options;
    options.deadline = std::chrono::seconds(180);
    const process_result result = run_process(arguments, options);
    checker_report report;
    report.output = result.out + result.err;
    // Stripping this prefix makes diagnostics relative, so expected lines need no scratch path.
    const std::string prefix = scratch_.path().string() + "/";
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      // Only error and warning lines are kept, with their leading indentation removed.
      if (line.find(" - error: ") != std::string::npos || line.find(" - warning: ") != std::string::npos) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
        report.diagnostics.push_back(line);
      } else if (line.find(" errors, ") != std::string::npos || line.find(" error, ") != std::string::npos) {
        report.summary = line;
      }
    }
    return report;
  }

  const scratch_directory& scratch() const { return scratch_; }

 private:
  scratch_directory scratch_;
};

TEST_F(StubsCheckerTest, StubsOfShopAndVeskAreAccepted) {
  write_stubs("shop");
  write_stubs("vesk");
  const checker_report report = check({"shop.pyi", "vesk.pyi"});
  EXPECT_TRUE(report.diagnostics.empty()) << report.output;
  EXPECT_EQ(report.summary.rfind("0 errors, 0 warnings", 0), 0U) << report.output;
}

TEST_F(StubsCheckerTest, ScriptsUsingShopAreCheckedAgainstTheStubs) {
  write_stubs("shop");
  scratch().write("use_rightly.py",
                  "import shop\n"
                  "\n"
                  "cart = shop.Cart('ann')\n"
                  "new_total: float = cart.add('tea', 2.5, 2)\n"
                  "percent: float = shop.Cart.standard_discount()\n"
                  "total: float = cart.total * (1 - cart.discount / 100)\n"
                  "orders: list = cart.orders\n"
                  "amount: float = shop.Order('cup', 5.0, 1).amount\n");
  const checker_report right = check({"use_rightly.py"});
  EXPECT_TRUE(right.diagnostics.empty()) << right.output;
  EXPECT_EQ(right.summary.rfind("0 errors, 0 warnings", 0), 0U) << right.output;

  scratch().write("use_wrongly.py",
                  "import shop\n"
                  "\n"
                  "cart = shop.Cart('ann')\n"
                  "cart.checkout()\n"
                  "label: str = cart.total\n");
  const checker_report wrong = check({"use_wrongly.py"});
  const std::vector<std::string> expected = {
      "use_wrongly.py:4:6 - error: Cannot access attribute \"checkout\" for class \"Cart\"",
      "use_wrongly.py:5:14 - error: Type \"float\" is not assignable to declared type \"str\"",
  };
  EXPECT_EQ(wrong.diagnostics, expected) << wrong.output;
  EXPECT_EQ(wrong.summary.rfind("2 errors, 0 warnings", 0), 0U) << wrong.output;
}

// Every host module after importAllModules, each as the package of its
// dotted name, so that the stubs' imports of one another resolve.
constexpr const char* write_every_stub = R"(
import os, sys
out = sys.argv[1]
vesk.python.LanguagePython.importAllModules()
generate = vesk.python.python_generate_stubs
def write(host_name, text):
    folder = os.path.join(out, *host_name.split('.'))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, '__init__.pyi'), 'w') as f:
        f.write(text)
for host_name, module in [('vesk', vesk), ('vesk.python', vesk.python), ('shop', shop), ('python', python)]:
    write(host_name, generate(module))
# The catalogue's modules are imported ones under public names.
catalogued = sorted(name for name in list(sys.modules)
                    if not any(part.startswith('_') for part in name.split('.'))
                    and hasattr(python, name.split('.')[0]))
for name in catalogued:
    write('python.' + name, generate(sys.modules[name]))
print(len(catalogued))
)";

// The writer script lives in a scratch folder of its own, so the whole-project check does not
// check it.
TEST_F(StubsCheckerTest, StubsOfEveryHostModuleAreAccepted) {
  // Not among the files checked.
  const scratch_directory scripts;
  process_options options;
  options.deadline = std::chrono::seconds(180);
  // The script writes each module's stubs as an __init__.pyi in folders following its dotted name,
  // then prints how many catalogued modules it wrote.
  const process_result written =
      run_process({host_program, scripts.write("write_every_stub.py", write_every_stub).string(), scratch().path().string()},
                  options);
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_GT(std::stoi(written.out), 300) << written.out;
  // collections.abc must have landed as a package inside python/collections.
  ASSERT_TRUE(std::filesystem::exists(scratch().path() / "python" / "collections" / "abc" / "__init__.pyi"));

  const checker_report report = check({});
  // Only errors are counted here; warnings in the generated stubs are allowed.
  EXPECT_EQ(report.summary.rfind("0 errors, ", 0), 0U) << report.output;
}

// The examples of the README that use shop, as the host runs them: code
// as a function's body, the prompt's lines as statements.
std::string readme_shop_examples() {
  // Only lines mentioning shop. are used; each example becomes a function of its own, so return is
  // legal and names cannot clash.
  std::ifstream readme(std::string(VESK_SOURCE_DIR) + "/README.md");
  std::string script = "import shop\n";
  int count = 0;
  for (std::string line; std::getline(readme, line);) {
    if (line.find("shop.") == std::string::npos) continue;
    for (const std::string prefix : {"$ scripts/run --statements \"", "$ scripts/run -c \"", "$ scripts/run -e \""}) {
      if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
      // The code is what lies between the prefix and the closing quote.
      std::string code = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      // Removes the backslash of each escaped quote; after the erase the quote sits at at, so the
      // search resumes past it.
      for (std::size_t at = code.find("\\\""); at != std::string::npos; at = code.find("\\\"", at + 1)) code.erase(at, 1);
      // -e code is an expression, so it is returned: "$ scripts/run -e
      // \"shop.Cart.standard_discount()\"" becomes def example_1(): return
      // shop.Cart.standard_discount().
      script += "def example_" + std::to_string(++count) + "():\n    " + (prefix.find("-e") != std::string::npos ? "return " : "") +
                code + "\n";
    }
    if (line.rfind(">>> ", 0) == 0) script += "def example_" + std::to_string(++count) + "():\n    " + line.substr(4) + "\n";
  }
  return script;
}

TEST_F(StubsCheckerTest, ReadmeExamplesCheckAgainstShopStubs) {
  write_stubs("shop");
  const std::string script = readme_shop_examples();
  // The import line plus two lines per example means at least 8 newlines need four examples.
  ASSERT_GE(std::count(script.begin(), script.end(), '\n'), 8) << script;
  scratch().write("readme_examples.py", script);
  const checker_report report = check({"readme_examples.py"});
  EXPECT_TRUE(report.diagnostics.empty()) << script << report.output;
  EXPECT_EQ(report.summary.rfind("0 errors, 0 warnings", 0), 0U) << report.output;
}

// What the host accepts, the stubs accept: defaults, setters, fields and
// the module's functions.
TEST_F(StubsCheckerTest, CorrectUsesOfShopAreAccepted) {
  write_stubs("shop");
  scratch().write("use_fully.py",
                  "import shop\n"
                  "\n"
                  "cart = shop.Cart()\n"
                  "cart.add('tea', 2.5)\n"
                  "cart.add(item='cup', price=5.0, quantity=3)\n"
                  "cart.discount = 10\n"
                  "owner: str = cart.owner\n"
                  "cart.owner = 'bob'\n"
                  "quantity: int = shop.Order('pen', 4.0).quantity\n"
                  "shop.total(cart)\n"
                  "shop.total(cart, 20)\n");
  const checker_report report = check({"use_fully.py"});
  EXPECT_TRUE(report.diagnostics.empty()) << report.output;
  EXPECT_EQ(report.summary.rfind("0 errors, 0 warnings", 0), 0U) << report.output;
}

// A Python module by its name in the catalogue, loaded there first.
TEST_F(StubsCheckerTest, StubsReachPythonModulesByName) {
  // python.json loads json for the catalogue before its stubs are written; an unknown name fails
  // with status 1 and is named in stderr.
  const process_result json = run_process({host_program, "--stubs", "python.json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\nclass JSONDecoder:\n"), std::string::npos) << json.out;
  const process_result missing = run_process({host_program, "--stubs", "python.no_such_module_here"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no_such_module_here"), std::string::npos) << missing.err;
}

// By name, only what the catalogue itself would import: importing the
// others runs a program or writes into the stubs.
TEST_F(StubsCheckerTest, StubsByNameImportOnlyWhatTheCatalogueWould) {
  // Importing _side or __main__ appends to the marker file, and so does any run of the browser
  // script, which BROWSER routes a web browser opened by the standard library to.
  const scratch_directory place;
  const std::filesystem::path marker = place.path() / "ran";
  const std::string touch = "open(" + std::string("'") + marker.string() + "', 'a').write('x')\n";
  place.write("probe_pkg/__init__.py", "");
  place.write("probe_pkg/public.py", "def shown(): pass\n");
  place.write("probe_pkg/_side.py", touch);
  place.write("probe_pkg/__main__.py", touch);
  const std::filesystem::path browser = place.write("browser", "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\n");
  // owner_all gives the owner execute permission, so the script can be started.
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  process_options options;
  options.environment = {{"PYTHONPATH", place.path().string()}, {"BROWSER", browser.string()}};

  const process_result shown = run_process({host_program, "--stubs", "python.probe_pkg.public"}, options);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("def shown("), std::string::npos) << shown.out;

  // Each of these must be refused by name with status 1 and no output.
  for (const char* module : {"python.probe_pkg._side", "python.probe_pkg.__main__", "python.antigravity", "python.this",
                             "python.__hello__", "python.test.support"}) {
    const process_result left_out = run_process({host_program, "--stubs", module}, options);
    EXPECT_EQ(left_out.status, 1) << module;
    EXPECT_EQ(left_out.out, "") << module;
    EXPECT_NE(left_out.err.find(std::string("leaves out '") + module + "'"), std::string::npos) << left_out.err;
  }
  // No marker file means none of the refused modules was imported and nothing was launched.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The first stubs of a process, asked for at any depth of Python's
// recursion: what they learn of Python's keywords holds for the later ones.
// Each depth in a child of its own, where the stubs are the first.
constexpr const char* stubs_first_at_depth = R"(
import os, sys, types
module = types.ModuleType('stub_case_keywords')
exec("class C: pass\nsetattr(C, 'class', lambda self: 0)\n", module.__dict__)
sys.modules[module.__name__] = module
def at_depth(n):
    if n == 0:
        try:
            vesk.python.python_generate_stubs(module)
        except RecursionError:
            pass
    else:
        at_depth(n - 1)
written = []
for depth in range(0, 100):
    pid = os.fork()
    if pid == 0:
        sys.setrecursionlimit(100)
        try:
            at_depth(depth)
        except RecursionError:
            pass
        sys.setrecursionlimit(1000)
        os._exit(1 if 'def class(' in vesk.python.python_generate_stubs(module) else 0)
    if os.waitpid(pid, 0)[1] != 0:
        written.append(depth)
print('keywords written at depths', written)
)";

// Each depth runs in a forked child where the first stub generation may hit the recursion limit of
// 100; the child then generates again with the limit restored and exits with 1 if a method named
// class was written. The parent lists the depths whose child exited with 1, and the list must be
// empty.
TEST(StubsKeywordsTest, KeywordsAreLeftOutWhateverTheDepthOfTheFirstStubs) {
  const scratch_directory place;
  const std::filesystem::path script = place.write("depths.py", stubs_first_at_depth);
  const process_result result = run_process({host_program, script.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "keywords written at depths []\n") << result.err;
}

}  // namespace
}  // namespace vesk_host_test
