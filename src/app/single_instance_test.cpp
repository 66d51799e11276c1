/*
 * Tests the per-user lock on real files in a temporary folder: a held lock refuses a second
 * acquire until its holder is destroyed, a planted link is neither followed nor stops the start,
 * and the default path follows XDG_RUNTIME_DIR, else XDG_STATE_HOME.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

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
  // Succeeds because leaving the scope destroyed first, which let the lock go.
  EXPECT_TRUE(SingleInstanceLock::acquire(file));
}

TEST(SingleInstanceLock, APlantedLinkIsNotFollowed) {
  testing::TempDir dir("lock");
  const fs::path target = dir.path() / "someone-elses-file";
  const fs::path file = dir.path() / "kavren-vuvo.lock";
  fs::create_symlink(target, file);
  // The program still starts, but nothing is created or locked through the link.
  EXPECT_TRUE(SingleInstanceLock::acquire(file));
  // The link's target still does not exist, so acquire neither created nor opened a file through
  // the link.
  EXPECT_FALSE(fs::exists(target));
}

TEST(SingleInstanceLock, LivesInTheRuntimeFolderElseInTheUsersStateFolder) {
  testing::TempDir dir("lock");
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // Both variables are saved here and restored by the loop at the end, so later tests in the same
  // process see the environment unchanged.
  const auto runtime = saved("XDG_RUNTIME_DIR"), state = saved("XDG_STATE_HOME");
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(SingleInstanceLock::defaultPath(), dir.path() / "kavren-vuvo.lock");
  // Never a name in the shared temporary folder, which another user could take first.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  EXPECT_EQ(SingleInstanceLock::defaultPath(),
            dir.path() / "state" / "kavren-vuvo" / "kavren-vuvo.lock");
  EXPECT_TRUE(SingleInstanceLock::acquire(SingleInstanceLock::defaultPath()))
      << "its folder is made";
  // Checked on its own because acquire also succeeds when the file cannot be opened; only the
  // file's existence shows that the missing folder was made.
  EXPECT_TRUE(fs::exists(dir.path() / "state" / "kavren-vuvo" / "kavren-vuvo.lock"));
  for (const auto& [name, value] :
       {std::pair{"XDG_RUNTIME_DIR", runtime}, {"XDG_STATE_HOME", state}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

}  // namespace
}  // namespace kavren
