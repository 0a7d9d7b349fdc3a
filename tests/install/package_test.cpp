// cpack -G DEB in the build tree gives a Debian package of the installed
// tree that declares the Debian libraries it links, names the CPython it
// embeds, and whose vesk-host runs wherever the package is unpacked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "install_support.hpp"

namespace vesk_install_test {
namespace {

namespace fs = std::filesystem;

const std::string dpkg_deb = "/usr/bin/dpkg-deb";

// The single .deb of the folder; empty when there is none or several.
fs::path package_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".deb") found.push_back(entry.path());
  }
  return found.size() == 1 ? found.front() : fs::path();
}

// The paths of `dpkg-deb -c` (its last column), one a line.
std::vector<std::string> listed_paths(const std::string& listing) {
  std::vector<std::string> paths;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto last = line.rfind(' ');
    if (last != std::string::npos) paths.push_back(line.substr(last + 1));
  }
  return paths;
}

TEST(PackageTest, DebianPackageDeclaresItsDependenciesAndRunsWhereverUnpacked) {
  const scratch_directory scratch;
  const fs::path packages = scratch.path() / "packages";
  const process_result packed = run_in(binary_dir, {cpack, "-G", "DEB", "-B", packages.string()});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  const fs::path package = package_in(packages);
  ASSERT_FALSE(package.empty()) << packed.out;

  const process_result depends = run_in(scratch.path(), {dpkg_deb, "-f", package.string(), "Depends"});
  EXPECT_EQ(depends.status, 0) << depends.err;
  for (const char* library : {"libc6", "libstdc++6", "libfmt"}) {
    EXPECT_TRUE(contains(depends.out, library)) << library << " missing in: " << depends.out;
  }
  // The embedded CPython is no Debian package: the description names it.
  const process_result description = run_in(scratch.path(), {dpkg_deb, "-f", package.string(), "Description"});
  EXPECT_TRUE(contains(description.out, VESK_PYTHON_LIBRARY_DIR)) << description.out;
  EXPECT_FALSE(contains(depends.out, "python")) << depends.out;

  const process_result listing = run_in(scratch.path(), {dpkg_deb, "-c", package.string()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const std::vector<std::string> paths = listed_paths(listing.out);
  const std::string usr = "./usr/";
  for (const std::string& expected :
       {usr + "bin/vesk-host", usr + "include/vesk/vesk.hpp", usr + library_dir + "/libvesk.so",
        usr + extension_dir + "/libvesk_python.so", usr + extension_dir + "/site-packages/",
        usr + extension_dir + "/python3/lib/", usr + library_dir + "/cmake/vesk/vesk-config.cmake",
        usr + library_dir + "/cmake/vesk/vesk-config-version.cmake",
        usr + library_dir + "/cmake/vesk/vesk-targets.cmake"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected << " missing in:\n"
                                                                           << listing.out;
  }
  // Nothing of the tests, benchmarks or examples.
  for (const std::string& path : paths) {
    EXPECT_FALSE(contains(path, "test") || contains(path, "bench") || contains(path, "_host")) << path;
  }

  const fs::path root = scratch.path() / "unpacked";
  const process_result unpacked = run_in(scratch.path(), {dpkg_deb, "-x", package.string(), root.string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  const process_result sum = run_in(scratch.path(), {(root / "usr" / "bin" / "vesk-host").string(), "-e", "1+2"});
  EXPECT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(sum.out, "3\n");
  const process_result loaded =
      run_in(scratch.path(), {(root / "usr" / "bin" / "vesk-host").string(), "-e", loaded_vesk_libraries});
  EXPECT_EQ(loaded.out, (root / "usr" / library_dir / "libvesk.so").string() + "\n" +
                            (root / "usr" / extension_dir / "libvesk_python.so").string() + "\n");
}

}  // namespace
}  // namespace vesk_install_test
