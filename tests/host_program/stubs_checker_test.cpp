// The stubs vesk-host writes, read by a real type checker: the stubs must be
// accepted, and scripts using them checked as Python editors would.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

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
    ASSERT_TRUE(std::filesystem::exists(pyright)) << pyright << " is missing: scripts/setup installs it.";
    scratch_.write("pyrightconfig.json", checker_config);
  }

  void write_stubs(const std::string& module) {
    const std::string file = (scratch_.path() / (module + ".pyi")).string();
    const process_result result = run_process({host_program, "--stubs", module, "-o", file});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  checker_report check(const std::vector<std::string>& files) {
    std::vector<std::string> arguments{pyright, "-p", scratch_.path().string()};
    for (const std::string& file : files) arguments.push_back((scratch_.path() / file).string());
    process_options options;
    options.deadline = std::chrono::seconds(180);
    const process_result result = run_process(arguments, options);
    checker_report report;
    report.output = result.out + result.err;
    const std::string prefix = scratch_.path().string() + "/";
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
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

}  // namespace
}  // namespace vesk_host_test
