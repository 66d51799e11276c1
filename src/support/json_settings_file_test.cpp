/*
 * Tests JsonSettingsFile on a real temporary folder, using testing::HeldFileWriter where timing
 * matters: its writes are held and released, which shows that changes never wait for the disk and
 * that they coalesce. Each test opens the store through open(), which gathers every log line into
 * lines_, so a test can count the lines and check what they name. writeFile leaves files the way
 * the store leaves them, 0600 in a 0700 folder, so that opening one logs nothing on that account.
 */
#include "support/json_settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/held_file_writer.h"
#include "fakes/temp_dir.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing file reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// As the store itself leaves them: opening a file of another mode says so in the log.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
}

// Keeps the permission bits and the setuid, setgid and sticky bits, and drops the file-type bits,
// so the result compares directly with 0600. A failed stat counts as a test failure and yields 0
// from the zeroed struct.
mode_t modeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class JsonSettingsFileTest : public ::testing::Test {
 protected:
  // Mirrors the default layout under a fresh temporary root, so a test never touches the user's
  // real settings.
  void SetUp() override { path_ = root_ / "config" / "kavren-vuvo" / "settings.json"; }

  // An empty writer makes the store use replaceFileAtomically.
  std::unique_ptr<JsonSettingsFile> open(JsonObjectFile::FileWriter writer = {}) {
    return std::make_unique<JsonSettingsFile>(
        path_, [this](std::string_view line) { lines_.emplace_back(line); }, std::move(writer));
  }

  testing::TempDir root_{"settings"};
  fs::path path_;
  std::vector<std::string> lines_;
  // Takes part only in tests that pass disk_.writer() to open().
  testing::HeldFileWriter disk_;
};

// The watchdog saves the reply counter on wifiQueue while MIDI waits behind it: a change must
// cost no disk time, however slow the disk, and a burst of changes must not queue a burst of
// writes.
TEST_F(JsonSettingsFileTest, ChangesDoNotWaitForAStalledDiskAndCoalesceIntoTheLatestValue) {
  auto settings = open(disk_.writer());
  disk_.hold();
  settings->setValue("replyCounter", 1);
  // Once this returns, the writer thread is stuck inside the first write, so every later change
  // has to queue behind it.
  disk_.awaitHeldWrite();

  // Every one of these returns while the first write is stuck, and reads see each at once.
  for (int i = 2; i <= 50; ++i) {
    settings->setValue("replyCounter", i);
    ASSERT_EQ(settings->value("replyCounter"), json(i));
  }
  settings->setValue("welcomed", true);
  settings->remove("welcomed");
  // The held write has not finished, so nothing is on disk yet.
  EXPECT_FALSE(fs::exists(path_));

  disk_.release();
  // Waits for the released write and for the single write that covers every change queued behind
  // it; "welcomed", set and then removed, leaves no trace in that write.
  settings->flush();
  // The stuck write, then one write of where the changes ended up.
  EXPECT_EQ(disk_.written(),
            (std::vector<std::string>{R"({"replyCounter":1})", R"({"replyCounter":50})"}));
  EXPECT_EQ(json::parse(readFile(path_)), (json{{"replyCounter", 50}}));
  EXPECT_EQ(modeOf(path_), 0600);
  EXPECT_EQ(open()->value("replyCounter"), json(50));
  // The file was absent at opening, and creating it is not logged.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(JsonSettingsFileTest, DestroyingTheStoreWritesWhatIsStillQueued) {
  // The store is destroyed on a second thread because destruction blocks until the held write is
  // released. Releasing only after that thread has started shows that the last queued value is
  // still written.
  auto settings = open(disk_.writer());
  disk_.hold();
  settings->setValue("replyCounter", 1);
  disk_.awaitHeldWrite();
  settings->setValue("replyCounter", 2);

  // The store goes away while its writer is stuck; the last value must still land.
  std::thread closer([&settings] { settings.reset(); });
  disk_.release();
  closer.join();
  EXPECT_EQ(json::parse(readFile(path_)), (json{{"replyCounter", 2}}));
}

TEST_F(JsonSettingsFileTest, FlushWithNothingChangedReturnsAtOnce) {
  auto settings = open(disk_.writer());
  // A flush that returns with the disk held proves that no write was queued.
  disk_.hold();  // a write would hang the test
  settings->flush();
  EXPECT_TRUE(disk_.written().empty());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(JsonSettingsFileTest, ValuesSurviveReopeningAndRemovalsToo) {
  {
    auto settings = open();
    EXPECT_FALSE(settings->value("welcomed"));
    settings->setValue("welcomed", true);
    // The largest uint64 checks that a big unsigned value survives the file round trip as itself,
    // neither signed nor rounded.
    settings->setValue("replyCounter", std::uint64_t{18446744073709551615u});
    settings->setValue("approvedPhones", json{{"k", "Phone"}});
    settings->remove("approvedPhones");
    // Erasing a key that is absent returns early and queues no write.
    settings->remove("neverSet");
  }
  auto reopened = open();
  EXPECT_EQ(reopened->value("welcomed"), json(true));
  EXPECT_EQ(reopened->value("replyCounter")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_FALSE(reopened->value("approvedPhones"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(JsonSettingsFileTest, WritesLeaveOnlyThePrivateFileEvenUnderAPermissiveUmask) {
  // Under umask 0, new files would be 0666 and new folders 0777 unless the store sets the modes
  // itself. The entry list shows that no temporary file outlives the atomic replacements.
  const mode_t previous = ::umask(0);
  {
    auto settings = open();
    for (int i = 0; i < 5; ++i) settings->setValue("replyCounter", i);
  }
  ::umask(previous);

  std::set<std::string> entries;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    entries.insert(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::set<std::string>{"settings.json"});
  EXPECT_EQ(modeOf(path_), 0600);
  EXPECT_EQ(modeOf(path_.parent_path()), 0700);
  EXPECT_EQ(json::parse(readFile(path_)), (json{{"replyCounter", 4}}));
}

TEST_F(JsonSettingsFileTest, FileThatCannotBeUsedStartsEmptyAndIsKeptAsideWithOneLine) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // An empty file fails to parse, just as truncated JSON does; an array and a string parse but are
  // not objects. Each case must log one line naming the aside path and move the bytes there
  // unchanged. The first save then creates a fresh file, leaves the aside file alone and logs
  // nothing more.
  const std::vector<Case> cases = {
      {"not JSON", "{\"welcomed\": tru"},
      {"empty", ""},
      {"array", "[true]"},
      {"text", "\"welcomed\""},
  };
  const fs::path aside = path_.string() + ".bad";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    // Each case starts without an aside file, so the one read afterwards comes from this case
    // alone.
    fs::remove(aside);
    writeFile(path_, c.bytes);

    auto settings = open();
    EXPECT_FALSE(settings->value("welcomed"));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find(aside.string()), std::string::npos) << lines_[0];
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(readFile(aside), c.bytes);

    settings->setValue("welcomed", true);
    settings->flush();
    EXPECT_EQ(readFile(aside), c.bytes);
    EXPECT_EQ(json::parse(readFile(path_)), (json{{"welcomed", true}}));
    EXPECT_EQ(lines_.size(), 1u);
  }
}

TEST_F(JsonSettingsFileTest, UnreadablePathIsMovedAsideLikeACorruptFile) {
  // Opening a folder for reading succeeds, but reading it fails; the rename then moves the whole
  // folder to settings.json.bad.
  fs::create_directories(path_);  // a folder where the file should be: read fails
  ::chmod(path_.parent_path().c_str(), 0700);
  auto settings = open();
  EXPECT_FALSE(settings->value("welcomed"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(fs::is_directory(path_.string() + ".bad"));
  settings->setValue("welcomed", true);
  settings->flush();
  EXPECT_TRUE(fs::is_regular_file(path_));
}

TEST_F(JsonSettingsFileTest, FileThatCannotBeMovedAsideIsNeverOverwritten) {
  writeFile(path_, "not json");
  // A non-empty folder in the way makes the rename fail, even for root.
  writeFile(path_.string() + ".bad/keep", "x");
  // The rename fails, so the store marks itself unwritable and logs that changes last only until
  // the program quits.
  auto settings = open();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("only until the program quits"), std::string::npos) << lines_[0];

  settings->setValue("welcomed", true);
  // set() queues no write while the store is unwritable, so flush returns at once and the original
  // bytes stay.
  settings->flush();
  EXPECT_EQ(settings->value("welcomed"), json(true));
  EXPECT_EQ(readFile(path_), "not json");
}

TEST_F(JsonSettingsFileTest, WriteFailureIsLoggedOnceAndValuesStayInMemory) {
  // The read fails with ENOTDIR, which counts as no file and logs nothing, so the only line is the
  // first failed save; the second failure follows without a success between them and is not logged
  // again.
  writeFile(root_ / "config" / "kavren-vuvo", "a file where the folder should be");
  auto settings = open();
  // Two writes that fail one after the other.
  settings->setValue("welcomed", true);
  settings->flush();
  settings->setValue("replyCounter", 7);
  settings->flush();
  EXPECT_EQ(settings->value("replyCounter"), json(7));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("could not save"), std::string::npos) << lines_[0];
}

TEST_F(JsonSettingsFileTest, WritersOnSeveralThreadsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 5;
  {
    auto settings = open();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&settings, t] {
        // Each thread sets only its own key, so all four final values must be in the object
        // written last.
        for (int i = 1; i <= kWrites; ++i) settings->setValue("writer" + std::to_string(t), i);
      });
    }
    for (auto& writer : writers) writer.join();
  }
  auto reopened = open();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reopened->value("writer" + std::to_string(t)), json(kWrites)) << t;
  }
}

TEST_F(JsonSettingsFileTest, OpeningMakesAnExistingFolderAndFileOwnerOnly) {
  writeFile(path_, R"({"welcomed":true})");
  ::chmod(path_.c_str(), 0664);
  ::chmod(path_.parent_path().c_str(), 0775);
  // The 0775 folder and the 0664 file each cost one log line, which is why two lines are expected.
  auto settings = open();
  EXPECT_EQ(modeOf(path_.parent_path()), 0700);
  EXPECT_EQ(modeOf(path_), 0600);
  EXPECT_EQ(settings->value("welcomed"), json(true));
  EXPECT_EQ(lines_.size(), 2u);
}

// A settings.json kept in a dotfiles repository and linked into place stays a link.
TEST_F(JsonSettingsFileTest, SymbolicLinkStaysAndItsTargetIsReplacedAtomically) {
  const fs::path target = root_ / "dotfiles" / "kavren" / "settings.json";
  writeFile(target, R"({"welcomed":true})");
  fs::create_directories(path_.parent_path());
  ::chmod(path_.parent_path().c_str(), 0700);
  // The link is relative to its own folder, as a dotfiles checkout would make it.
  fs::create_symlink("../../dotfiles/kavren/settings.json", path_);
  {
    auto settings = open();
    EXPECT_EQ(settings->value("welcomed"), json(true));
    settings->setValue("replyCounter", 12);
  }
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(json::parse(readFile(target)), (json{{"welcomed", true}, {"replyCounter", 12}}));
  // The file in the target's folder is settings.json, so the replacement happened beside the
  // target and not beside the link.
  EXPECT_EQ(fs::directory_iterator(target.parent_path())->path().filename(), "settings.json");
  EXPECT_TRUE(lines_.empty());

  // A link left dangling (the dotfiles not checked out) is not written through, nor replaced.
  fs::remove_all(root_ / "dotfiles");
  {
    // With the target gone, resolveFileTarget refuses the link: there is one line, nothing is
    // written through the link, and the link is not replaced by a file.
    auto settings = open();
    settings->setValue("welcomed", true);
  }
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(lines_.size(), 1u);
}

}  // namespace
}  // namespace kavren
