#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "fakes/temp_dir.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceLock, ASecondCopyFindsTheLockTakenUntilTheFirstEnds) {
  testing::TempDir dir("lock");
  const fs::path file = dir.path() / "kavren-vuvo.lock";
  {
    auto first = SingleInstanceLock::acquire(file);
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstanceLock::acquire(file));
  }
  EXPECT_TRUE(SingleInstanceLock::acquire(file));
}

TEST(SingleInstanceLock, APlantedLinkIsNotFollowed) {
  testing::TempDir dir("lock");
  const fs::path target = dir.path() / "someone-elses-file";
  const fs::path file = dir.path() / "kavren-vuvo.lock";
  fs::create_symlink(target, file);
  // The program still starts, but nothing is created or locked through the link.
  EXPECT_TRUE(SingleInstanceLock::acquire(file));
  EXPECT_FALSE(fs::exists(target));
}

TEST(SingleInstanceLock, LivesInTheRuntimeFolderElsePerUserInTheTemporaryFolder) {
  testing::TempDir dir("lock");
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(SingleInstanceLock::defaultPath(), dir.path() / "kavren-vuvo.lock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(SingleInstanceLock::defaultPath().filename(),
            "kavren-vuvo-" + std::to_string(::getuid()) + ".lock");
  if (old) ::setenv("XDG_RUNTIME_DIR", old->c_str(), 1);
}

}  // namespace
}  // namespace kavren
