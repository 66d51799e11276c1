/*
 * Checks LoginItem against a private XDG_CONFIG_HOME and real files, and checks desktopExecValue
 * and isInstalledProgram on given paths and a prefix built under the temporary folder. Each
 * LoginItem test makes its TempConfigHome before its LoginItem, because the default path is chosen
 * when the LoginItem is built.
 */
#include "tray/login_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include "fakes/temp_dir.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;

// A private XDG_CONFIG_HOME for one test, restored afterwards.
class TempConfigHome {
 public:
  TempConfigHome() {
    // Remembers whether the variable was set at all, so the destructor can unset it rather than
    // leave it empty.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  ~TempConfigHome() {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"login"};
  std::optional<std::string> saved_;
};

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LoginItem, TogglesTheAutostartEntryInTheConfigFolder) {
  TempConfigHome home;
  const LoginItem item;
  EXPECT_EQ(item.path(), home.dir() / "autostart" / "kavren-vuvo.desktop");
  EXPECT_FALSE(item.enabled());

  ASSERT_EQ(item.enable("/usr/bin/kavren-vuvo"), std::nullopt);
  EXPECT_TRUE(item.enabled());
  const std::string entry = contents(item.path());
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // The leading newline makes the match a whole Exec line, not a tail of some other key.
  EXPECT_NE(entry.find("\nExec=/usr/bin/kavren-vuvo\n"), std::string::npos);
  // Written whole through a temporary file that does not stay behind.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(item.path().parent_path()), fs::directory_iterator{}),
      1);

  ASSERT_EQ(item.disable(), std::nullopt);
  EXPECT_FALSE(fs::exists(item.path()));
  // A second disable finds no file; unlink's ENOENT is not reported.
  EXPECT_EQ(item.disable(), std::nullopt);  // already off
}

TEST(LoginItem, AnEntrySwitchedOffByTheDesktopCountsAsDisabled) {
  TempConfigHome home;
  const LoginItem item;
  fs::create_directories(item.path().parent_path());
  struct Case {
    const char* entry;
    bool enabled;
  };
  // Taken in order: the plain switch-off; spaces around "=" that trimming drops; a false value; a
  // commented line; and Hidden in a group other than [Desktop Entry], which enabled() skips.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=kavren-vuvo\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\nExec=kavren-vuvo\n", false},
      {"[Desktop Entry]\nExec=kavren-vuvo\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=kavren-vuvo\n# Hidden=true\n", true},
      {"[Desktop Entry]\nExec=kavren-vuvo\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const Case& c : cases) {
    // A fresh ofstream truncates, so each case replaces the last one whole.
    std::ofstream(item.path()) << c.entry;
    EXPECT_EQ(item.enabled(), c.enabled) << c.entry;
  }
  // Turning it on replaces the switched-off entry with a live one.
  std::ofstream(item.path()) << cases[0].entry;
  ASSERT_EQ(item.enable("/usr/bin/kavren-vuvo"), std::nullopt);
  EXPECT_TRUE(item.enabled());
}

TEST(LoginItem, AFailureToWriteIsReportedWithItsReason) {
  TempConfigHome home;
  const LoginItem item;
  // A plain file where the autostart folder should be: no entry can go in.
  std::ofstream(item.path().parent_path()) << "not a folder";
  const auto error = item.enable("/usr/bin/kavren-vuvo");
  ASSERT_TRUE(error);
  // The failure comes from create_directories, so the message names the folder, not the entry.
  EXPECT_NE(error->find(item.path().parent_path().string()), std::string::npos) << *error;
  // The entry path runs through a plain file, so opening it fails and enabled() reads false.
  EXPECT_FALSE(item.enabled());
}

TEST(LoginItem, ExecValueQuotesAndEscapesPathsThatNeedIt) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // In the $ case, quoting adds one backslash before $ and the string-value escape doubles it,
  // giving \\$ in the entry. The % case doubles the field-code marker. The newline case turns into
  // the two characters \n, so no second Exec line can appear.
  const Case cases[] = {
      {"/usr/bin/kavren-vuvo", "/usr/bin/kavren-vuvo"},
      {"/home/ana/My Apps/kavren-vuvo", "\"/home/ana/My Apps/kavren-vuvo\""},
      {"/opt/a$b/kv", "\"/opt/a\\\\$b/kv\""},
      {"/opt/100%/kv", "\"/opt/100%%/kv\""},
      {"/opt/a\nExec=x/kv", "\"/opt/a\\nExec=x/kv\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecValue(c.path), c.exec) << c.path;
}

TEST(LoginItem, OnlyAnInstalledProgramCountsAsInstalled) {
  const auto prefix =
      std::filesystem::temp_directory_path() / ("kavren-prefix-" + std::to_string(::getpid()));
  std::filesystem::create_directories(prefix / "share" / "kavren-vuvo");
  std::filesystem::create_directories(prefix / "build" / "share" / "kavren-vuvo");
  EXPECT_TRUE(isInstalledProgram(prefix / "bin" / "kavren-vuvo"));
  // A build folder, even one with a share/ folder of its own.
  EXPECT_FALSE(isInstalledProgram(prefix / "build" / "kavren-vuvo"));
  // Here the folder is bin, but elsewhere/share/kavren-vuvo does not exist.
  EXPECT_FALSE(isInstalledProgram(prefix / "elsewhere" / "bin" / "kavren-vuvo"));
  std::filesystem::remove_all(prefix);
}

}  // namespace
}  // namespace kavren
