#include "wire/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "fakes/temp_dir.h"
#include "support/paths.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceLock, ASecondCopyFindsTheLockTakenUntilTheFirstEnds) {
  testing::TempDir dir("lock");
  const fs::path file = dir.path() / "kavren-vuvo.lock";
  {
    auto first = SingleInstanceLock::acquire(file);
    ASSERT_TRUE(first);
    // The second start can name the first.
    SingleInstanceLock::Refusal refusal;
    EXPECT_FALSE(SingleInstanceLock::acquire(file, &refusal));
    EXPECT_TRUE(refusal.held);
    EXPECT_EQ(refusal.holder, ::getpid());
    const std::string text =
        alreadyRunningText(refusal.holder, "/run/user/1000/kavren-vuvo/control");
    EXPECT_NE(text.find("(process " + std::to_string(::getpid()) + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("/run/user/1000/kavren-vuvo/control"), std::string::npos) << text;
  }
  EXPECT_TRUE(SingleInstanceLock::acquire(file));
}

TEST(SingleInstanceLock, APlantedLinkIsNotFollowed) {
  testing::TempDir dir("lock");
  const fs::path target = dir.path() / "someone-elses-file";
  const fs::path file = dir.path() / "kavren-vuvo.lock";
  fs::create_symlink(target, file);
  // Nothing is created or locked through the link, and nothing runs unguarded either.
  SingleInstanceLock::Refusal refusal;
  EXPECT_FALSE(SingleInstanceLock::acquire(file, &refusal));
  EXPECT_FALSE(refusal.held);
  EXPECT_NE(refusal.problem.find(file.string()), std::string::npos) << refusal.problem;
  EXPECT_FALSE(fs::exists(target));
}

TEST(SingleInstanceLock, LivesInTheRuntimeFolderElseInTheUsersStateFolder) {
  testing::TempDir dir("lock");
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto runtime = saved("XDG_RUNTIME_DIR"), state = saved("XDG_STATE_HOME");
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(SingleInstanceLock::defaultPath(), dir.path() / "kavren-vuvo.lock");
  // Never a name in the shared temporary folder, which another user could take first.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  // (Where this user is logged in, its session folder comes first: checked below.)
  if (runtimeDir() == dir.path() / "state") {
    EXPECT_EQ(SingleInstanceLock::defaultPath(),
              dir.path() / "state" / "kavren-vuvo" / "kavren-vuvo.lock");
    EXPECT_TRUE(SingleInstanceLock::acquire(SingleInstanceLock::defaultPath()))
        << "its folder is made";
    EXPECT_TRUE(fs::exists(dir.path() / "state" / "kavren-vuvo" / "kavren-vuvo.lock"));
  }
  // Without $XDG_RUNTIME_DIR (su -, cron, SSH) the login session's own folder is found by the
  // user id, as long as it is private; a start with the variable set finds the same folder.
  const fs::path sessions = dir.path() / "run-user";
  const fs::path session = sessions / std::to_string(::getuid());
  fs::create_directories(session);
  fs::permissions(session, fs::perms::owner_all);
  EXPECT_EQ(runtimeDir(sessions), session);
  fs::permissions(session, fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_EQ(runtimeDir(sessions), dir.path() / "state");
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
