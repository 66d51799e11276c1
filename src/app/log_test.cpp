/*
 * Tests LogSink against a fresh temporary folder per test, with a file opened as the sink's outFd
 * so that what would reach standard output can be read back. The cases cover the stamped line
 * format, the per-start rotation of the log to its ".1" name, the takeover of a log under the
 * older name, the private modes of the folder and files whatever the umask, and the fallback to
 * outFd alone when the log file cannot be opened.
 */
#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace kavren {
namespace {

// Reads in binary so that the line feeds written by the sink compare byte for byte.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and different tests out of each
    // other's files; the remove_all below clears anything a crashed earlier run left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("kavren-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    outPath_ = dir_ / "stdout";
    outFd_ = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  void TearDown() override {
    ::close(outFd_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, outPath_;
  int outFd_ = -1;
};

TEST_F(LogTest, LineIsStampedAndAMessageWithLineFeedsIsWrittenAsItIs) {
  LogSink sink(outFd_);
  sink.write("a\nb");
  const std::string out = readAll(outPath_);
  // Exactly one stamp and one final line feed: the line feed inside the message is neither escaped
  // nor given a stamp of its own.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d:\d\d:\d\d\] a\nb\n)"))) << out;
}

TEST_F(LogTest, EachStartBeginsAFreshLogAndKeepsThePreviousOneAsDotOne) {
  const auto path = dir_ / "state" / "kavren-vuvo" / "kavren-vuvo.log";
  const auto older = dir_ / "state" / "kavren-vuvo" / "Kavren Vuvo.log";
  std::filesystem::create_directories(older.parent_path());
  std::ofstream(older) << "log under the old name\n";
  // Each pass is one program start; after three, the log holds only the third run and ".1" only
  // the second, since the third start renamed the second's log over the first's. The older name is
  // taken only on the first start, when the log does not exist yet.
  for (const char* run : {"first run", "second run", "third run"}) {
    LogSink sink(outFd_);
    sink.openFile(path, older);
    sink.write(run);
  }
  const std::string file = readAll(path);
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(^Kavren Vuvo \S+, log of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << file;
  EXPECT_NE(file.find("] third run\n"), std::string::npos);
  EXPECT_EQ(file.find("second run"), std::string::npos);
  const std::string previous = readAll(previousLogPath(path));
  EXPECT_NE(previous.find("] second run\n"), std::string::npos);
  EXPECT_EQ(previous.find("first run"), std::string::npos);
  // The old name was taken over once, by the first run, and is gone.
  EXPECT_FALSE(std::filesystem::exists(older));
}

TEST_F(LogTest, ALogUnderTheOldNameBecomesThePreviousRun) {
  const auto path = dir_ / "kavren-vuvo.log";
  const auto older = dir_ / "Kavren Vuvo.log";
  std::ofstream(older) << "log under the old name\n";
  LogSink sink(outFd_);
  sink.openFile(path, older);
  EXPECT_EQ(readAll(previousLogPath(path)), "log under the old name\n");
}

// The log holds pairing codes: a new folder, an earlier version's readable folder, its log and
// the kept previous log all end up private, whatever the umask.
TEST_F(LogTest, TheLogAndItsFolderAreOnlyTheUsers) {
  const auto mode = [](const std::filesystem::path& p) {
    struct stat info {};
    return ::stat(p.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  // With umask 0 every file and folder would be created with the mode asked for, so the expected
  // 0700 and 0600 can only come from the code's own chmod calls; the 0755 folder and 0644 file
  // mimic an earlier, readable log.
  const mode_t umaskBefore = ::umask(0);
  const auto fresh = dir_ / "new" / "kavren-vuvo" / "kavren-vuvo.log";
  {
    LogSink sink(outFd_);
    sink.openFile(fresh);
  }
  const auto earlier = dir_ / "old" / "kavren-vuvo.log";
  std::filesystem::create_directories(earlier.parent_path());
  ::chmod(earlier.parent_path().c_str(), 0755);
  ::close(::open(earlier.c_str(), O_WRONLY | O_CREAT, 0644));
  {
    LogSink sink(outFd_);
    sink.openFile(earlier);
  }
  ::umask(umaskBefore);
  EXPECT_EQ(mode(fresh.parent_path()), 0700u);
  EXPECT_EQ(mode(fresh), 0600u);
  EXPECT_EQ(mode(earlier.parent_path()), 0700u);
  EXPECT_EQ(mode(earlier), 0600u);
  // The 0644 log was renamed to ".1" on the second open and must have been made private there.
  EXPECT_EQ(mode(previousLogPath(earlier)), 0600u);
}

TEST_F(LogTest, UnopenableFileLeavesStandardOutputWorking) {
  // A folder where the file should be cannot be opened for writing, even by root.
  const auto path = dir_ / "Kavren Vuvo.log";
  // A folder at the log's path is not a regular file, so it is not renamed, and open fails on it,
  // leaving hasFile false.
  std::filesystem::create_directories(path);
  LogSink sink(outFd_);
  sink.openFile(path);
  EXPECT_FALSE(sink.hasFile());
  sink.write("still here");
  EXPECT_NE(readAll(outPath_).find("] still here\n"), std::string::npos);
}

}  // namespace
}  // namespace kavren
