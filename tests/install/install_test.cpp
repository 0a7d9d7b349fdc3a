// cmake --install gives a tree that works wherever it is moved: its
// vesk-host runs from any folder with nothing of the build or source tree,
// the extension reads the folders beside itself, and a CMake project of its
// own finds the package, loads the extension and evaluates 1 + 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "install_support.hpp"

namespace vesk_install_test {
namespace {

namespace fs = std::filesystem;

TEST(InstallTest, InstalledTreeWorksWhereverItIsMovedAndBuildsAHostApplication) {
  const scratch_directory scratch;
  const fs::path staged = scratch.path() / "staged";
  const fs::path prefix = scratch.path() / "moved" / "prefix";
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(prefix.parent_path());

  const process_result installed = run_in(elsewhere, {cmake, "--install", binary_dir.string(), "--prefix", staged.string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  // Installed in one place, used in another: no path of the first remains.
  fs::rename(staged, prefix);

  const std::string host = (prefix / "bin" / "vesk-host").string();
  const process_result sum = run_in(elsewhere, {host, "-e", "1+2"});
  EXPECT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(sum.out, "3\n");

  const process_result loaded = run_in(elsewhere, {host, "-e", loaded_vesk_libraries});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, (prefix / library_dir / "libvesk.so").string() + "\n" +
                            (prefix / extension_dir / "libvesk_python.so").string() + "\n");

  // A module in site-packages and one in a zip archive of python3/lib,
  // beside the extension, are importable.
  const fs::path beside = prefix / extension_dir;
  std::ofstream(beside / "site-packages" / "greeting.py") << "WORD = 'site'\n";
  const process_result zipped =
      run_in(elsewhere, {host, "-c",
                         "import zipfile\n"
                         "with zipfile.ZipFile(r'" + (beside / "python3" / "lib" / "extra.zip").string() +
                             "', 'w') as archive:\n"
                             "    archive.writestr('zipped.py', 'WORD = \"zip\"')"});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  const process_result imported =
      run_in(elsewhere, {host, "-e", "__import__('greeting').WORD + ' ' + __import__('zipped').WORD"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "site zip\n");
  // Loaded through a link in a folder of the host's (as versioned or
  // packaged libraries often are), the extension still reads the folders
  // beside its own file.
  const fs::path linked = elsewhere / "libvesk_python.so";
  fs::create_symlink(beside / "libvesk_python.so", linked);
  const process_result through_link =
      run_in(elsewhere, {host, "--extension", linked.string(), "-e", "__import__('greeting').WORD"});
  EXPECT_EQ(through_link.status, 0) << through_link.err;
  EXPECT_EQ(through_link.out, "site\n");

  // What a host project may ask of the package: each of its targets as a
  // component, and a version of the same minor release.
  const struct {
    const char* request;
    bool found;
  } requests[] = {
      {"0.1", true},
      {"0.1 COMPONENTS host", true},
      {"0.1 COMPONENTS host python_extension", true},
      {"0.1 COMPONENTS python_extension OPTIONAL_COMPONENTS none", true},
      {"0.1 COMPONENTS none", false},
      {"0.2", false},
      {"1.0", false},
  };
  const fs::path finder = scratch.path() / "finder";
  fs::create_directories(finder);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.request);
    std::ofstream(finder / "CMakeLists.txt", std::ios::trunc)
        << "cmake_minimum_required(VERSION 3.25)\nproject(finder LANGUAGES NONE)\n"
        << "find_package(vesk " << r.request << " REQUIRED)\n";
    const fs::path finder_build = scratch.path() / "finder-build";
    fs::remove_all(finder_build);
    const process_result found = run_in(
        elsewhere, {cmake, "-S", finder.string(), "-B", finder_build.string(), "-DCMAKE_PREFIX_PATH=" + prefix.string()});
    EXPECT_EQ(found.status == 0, r.found) << found.out << found.err;
  }

  // A host application's own project, away from the source tree.
  const fs::path project = scratch.path() / "project";
  fs::copy(source_dir / "examples" / "host", project, fs::copy_options::recursive);
  const fs::path build = scratch.path() / "project-build";
  const process_result configured =
      run_in(elsewhere, {cmake, "-S", project.string(), "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                         std::string("-DCMAKE_CXX_COMPILER=") + VESK_CXX_COMPILER,
                         std::string("-DCMAKE_EXE_LINKER_FLAGS=") + VESK_SANITIZER_LINK_FLAGS});
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  const process_result built = run_in(elsewhere, {cmake, "--build", build.string(), "--target", "minimal_host"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const process_result ran = run_in(elsewhere, {(build / "minimal_host").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "1 + 2 = 3\n");
}

}  // namespace
}  // namespace vesk_install_test
