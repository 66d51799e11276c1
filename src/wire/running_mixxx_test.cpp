#include "wire/running_mixxx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include "fakes/temp_dir.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;

// A stand-in /proc: one folder per process with the files the finder reads.
class FakeProc {
 public:
  FakeProc() {
    fs::create_directories(temp_ / "self");
    std::ofstream(temp_ / "stat") << "cpu  1 2 3\nbtime 1767225000\n";
  }
  // A process whose stat line has the name in parentheses and `ticks` as its start time.
  void add(int pid, const std::string& comm, std::uint64_t ticks, const std::string& exe = "") {
    const fs::path dir = temp_ / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "comm") << comm << "\n";
    std::ofstream(dir / "stat") << statLine(pid, comm, ticks);
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }
  static std::string statLine(int pid, const std::string& comm, std::uint64_t ticks) {
    // Fields 3 to 21, then the start time (22), then a few more.
    return std::to_string(pid) + " (" + comm +
           ") S 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 9 0 " + std::to_string(ticks) +
           " 123456 789 18446744073709551615\n";
  }
  ProcSource source() const {
    ProcSource proc;
    proc.root = temp_.path();
    proc.bootTime = Time{std::chrono::seconds{1767225000}};
    proc.ticksPerSecond = 100;
    return proc;
  }

 private:
  testing::TempDir temp_{"proc"};
};

TEST(RunningMixxx, FoundByNameOrExecutableWithItsLaunchTime) {
  FakeProc proc;
  proc.add(10, "bash", 500);
  proc.add(12, "Xorg", 600);
  EXPECT_EQ(findRunningMixxx(proc.source()), std::nullopt);

  proc.add(4711, "Mixxx", 12345);
  const auto found = findRunningMixxx(proc.source());
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->launched);
  EXPECT_EQ(*found->launched, Time{std::chrono::seconds{1767225000}} + 123.45);
}

// A process that ends while the finder reads its files fails the read itself (ESRCH), which
// the C++ library throws for; a folder in the file's place fails the read the same way (EISDIR).
TEST(RunningMixxx, AProcessWhoseFilesCannotBeReadIsPassedOver) {
  FakeProc proc;
  proc.add(30, "Mixxx", 500);
  fs::remove(proc.source().root / "30" / "comm");
  fs::create_directory(proc.source().root / "30" / "comm");
  proc.add(40, "mixxx", 700);
  fs::remove(proc.source().root / "40" / "stat");
  fs::create_directory(proc.source().root / "40" / "stat");
  const auto found = findRunningMixxx(proc.source());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->launched) << "the start time is unknown, not a reason to fail";
}

TEST(RunningMixxx, TheLowestProcessNumberWinsAndTheExecutableNameCounts) {
  FakeProc proc;
  proc.add(900, "mixxx", 90000);
  // A Mixxx whose thread renamed the process; its executable still says what it is.
  proc.add(300, "mixxx:disk$0", 30000, "/usr/bin/mixxx");
  proc.add(200, "mixxx-helper", 20000, "/usr/lib/mixxx/mixxx-helper");
  const auto found = findRunningMixxx(proc.source());
  ASSERT_TRUE(found && found->launched);
  EXPECT_EQ(*found->launched, Time{std::chrono::seconds{1767225000}} + 300.0);
}

TEST(RunningMixxx, StartTimeParsingSurvivesOddNamesAndDamagedLines) {
  EXPECT_EQ(statStartTicks(FakeProc::statLine(1, "a (b) c", 777)), 777u);
  EXPECT_EQ(statStartTicks(FakeProc::statLine(1, ") )", 778)), 778u);
  EXPECT_EQ(statStartTicks("1 (mixxx) S 1 2 3"), std::nullopt);
  EXPECT_EQ(statStartTicks("no parentheses at all"), std::nullopt);
  // A Mixxx whose stat cannot be read is still found, only without a launch time.
  FakeProc proc;
  proc.add(5, "mixxx", 1);
  std::ofstream(proc.source().root / "5" / "stat") << "5 (mixxx) S 1";
  const auto found = findRunningMixxx(proc.source());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->launched, std::nullopt);
}

TEST(RunningMixxx, TheSystemsBootTimeLiesInThePast) {
  const ProcSource proc = systemProc();
  EXPECT_LT(proc.bootTime, Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now())});
  EXPECT_GT(proc.ticksPerSecond, 0);
}

}  // namespace
}  // namespace kavren
