// The executable binds its core library from ../Frameworks at start-up.

#include <gtest/gtest.h>

#include <filesystem>

#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// <root>/bin/pelko, with or without <root>/Frameworks beside it.
fs::path Install(const fs::path& root, bool with_frameworks) {
  // Clears the previous case's tree, since copy_file fails on an existing destination.
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::copy_file(PELKO_BINARY, root / "bin" / "pelko");
  if (with_frameworks) fs::create_directory_symlink(PELKO_FRAMEWORKS, root / "Frameworks");
  return root / "bin" / "pelko";
}

TEST(FrameworksTest, TheProcessDoesNotStartWithoutItsCoreLibrary) {
  fs::path root = fs::temp_directory_path() / ("pelko-frameworks-" + std::to_string(getpid()));
  // The tree is installed with Frameworks first, then rebuilt without it.
  for (bool with : {true, false}) {
    SCOPED_TRACE(with ? "with Frameworks" : "without Frameworks");
    auto exe = Install(root, with);
    auto p = testsupport::Subprocess::Start({.argv = {exe.string(), "-h"}, .env = {}, .cwd = ""});
    auto status = p->Wait(10s);
    ASSERT_TRUE(status);
    if (with) {
      EXPECT_EQ(status->code, 0) << p->Stderr();
    } else {
      EXPECT_NE(status->code, 0);
      EXPECT_NE(p->Stderr().find("libpelko_core.so"), std::string::npos) << p->Stderr();
    }
  }
  fs::remove_all(root);
}

}  // namespace
