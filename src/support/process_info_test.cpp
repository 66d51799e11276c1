/*
 * Checks both functions against this process's own /proc entry, and then against a fake /proc tree
 * whose status files are written by hand.
 */
#include "support/process_info.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.h"

namespace kavren {
namespace {

TEST(ProcessInfo, NamesThisProcessAndItsUser) {
  const auto name = processName(getpid());
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  // The newline that ends comm must be stripped.
  EXPECT_EQ(name->find('\n'), std::string::npos);
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(processUser(getpid()), std::string(me->pw_name));
}

// The real user counts, not the effective one a set-user-id program may have lent it.
TEST(ProcessInfo, ReadsTheRealUserAndNothingForWhatCannotBeSeen) {
  testing::TempDir proc("proc");
  std::filesystem::create_directories(proc.path() / "42");
  // Process 42 has this user as its real uid and root as its effective uid, so it must be named as
  // this user.
  std::ofstream(proc.path() / "42" / "status") << "Name:\tbluetoothd\nUmask:\t0022\n"
                                                  "Uid:\t"
                                               << getuid() << "\t0\t0\t0\nGid:\t0\t0\t0\t0\n";
  EXPECT_EQ(processUser(42, proc.path()), std::string(getpwuid(getuid())->pw_name));
  std::filesystem::create_directories(proc.path() / "43");
  // Here the real uid is 0 and the others are 1000, so the answer is root's account.
  std::ofstream(proc.path() / "43" / "status") << "Uid:\t0\t1000\t1000\t1000\n";
  EXPECT_EQ(processUser(43, proc.path()), "root");
  // No folder exists for 44, so neither file can be opened.
  EXPECT_EQ(processUser(44, proc.path()), std::nullopt);
  EXPECT_EQ(processName(44, proc.path()), std::nullopt);
  // PIDs of zero and below are refused before any file is opened, even under the real /proc.
  EXPECT_EQ(processUser(0), std::nullopt);
  EXPECT_EQ(processName(-1), std::nullopt);
}

}  // namespace
}  // namespace kavren
