#include "wire/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace kavren {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

// Outside text (another program's name, a path) reaches the log through many callers: a line
// break cannot forge a line, nor an escape sequence work the terminal that shows it.
TEST_F(LogTest, LineIsStampedAndStaysOneLineWithoutControlCharacters) {
  LogSink sink(outFd_);
  sink.write("a\nb \x1B]0;owned\x07");
  const std::string out = readAll(outPath_);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] a\uFFFDb \uFFFD\\]0;owned\uFFFD\n")))
      << out;
}

TEST_F(LogTest, EachStartBeginsAFreshLogAndKeepsThePreviousOneAsDotOne) {
  const auto path = dir_ / "state" / "kavren-vuvo" / "kavren-vuvo.log";
  const auto older = dir_ / "state" / "kavren-vuvo" / "Kavren Vuvo.log";
  std::filesystem::create_directories(older.parent_path());
  std::ofstream(older) << "log under the old name\n";
  for (const char* run : {"first run", "second run", "third run"}) {
    LogSink sink(outFd_);
    sink.openFile(path, older);
    sink.write(run);
  }
  const std::string file = readAll(path);
  EXPECT_TRUE(std::regex_search(
      file, std::regex(R"(^Kavren Vuvo \S+, log of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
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
    struct stat info{};
    return ::stat(p.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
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
  EXPECT_EQ(mode(previousLogPath(earlier)), 0600u);
}

TEST_F(LogTest, FailedStartsNeverPushTheLastWorkingRunOut) {
  // A service manager restarting a start that fails, again and again, between working runs.
  const auto path = dir_ / "kavren-vuvo.log";
  const std::string marker = "] Wi-Fi: listening on UDP ";
  struct Run {
    const char* name;
    bool works;
    const char* dot1;  // the run .1 holds after this one started; "" for none
    const char* dot2;
  };
  const std::vector<Run> runs = {
      {"fail A", false, "", ""},
      {"fail B", false, "fail A", ""},  // no working run yet: plain rotation
      {"good C", true, "fail B", ""},
      {"fail D", false, "good C", ""},
      {"fail E", false, "good C", "fail D"},  // the good run stays .1
      {"fail F", false, "good C", "fail E"},
      {"good G", true, "good C", "fail F"},
      {"good H", true, "good G", ""},  // .2 was older than the new .1
      {"fail I", false, "good H", ""},
  };
  for (const Run& run : runs) {
    {
      LogSink sink(outFd_);
      sink.openFile(path, {}, marker);
      sink.write(run.name);
      if (run.works) sink.write("Wi-Fi: listening on UDP 21928 (_kavren._udp)");
    }
    const auto holds = [](const std::filesystem::path& file, const char* name) {
      if (*name == '\0') return !std::filesystem::exists(file);
      return readAll(file).find(std::string("] ") + name + "\n") != std::string::npos;
    };
    EXPECT_TRUE(holds(previousLogPath(path), run.dot1))
        << "after " << run.name << ", .1: " << readAll(previousLogPath(path));
    EXPECT_TRUE(holds(failedLogPath(path), run.dot2))
        << "after " << run.name << ", .2: " << readAll(failedLogPath(path));
    EXPECT_NE(readAll(path).find(std::string("] ") + run.name + "\n"), std::string::npos)
        << run.name;
  }
}

TEST(LogMarker, MatchesTheLineOfAWifiListenerThatCameUp) {
  // The Wi-Fi side's line, as the listener tests pin it down.
  EXPECT_NE(
      formatLogLine(
          "Wi-Fi: listening on UDP 21928 (_kavren._udp, protocol v3, v2 and legacy phones too)")
          .find(kGoodRunMarker),
      std::string::npos);
  EXPECT_EQ(formatLogLine("Wi-Fi: listener failed \u2014 Network is down").find(kGoodRunMarker),
            std::string::npos);
}

TEST_F(LogTest, UnopenableFileLeavesStandardOutputWorking) {
  // A folder where the file should be cannot be opened for writing, even by root.
  const auto path = dir_ / "Kavren Vuvo.log";
  std::filesystem::create_directories(path);
  LogSink sink(outFd_);
  sink.openFile(path);
  EXPECT_FALSE(sink.hasFile());
  sink.write("still here");
  EXPECT_NE(readAll(outPath_).find("] still here\n"), std::string::npos);
}

}  // namespace
}  // namespace kavren
