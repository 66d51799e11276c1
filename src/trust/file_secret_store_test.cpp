/*
 * Tests the file-backed secret store in a temporary folder. It checks that saves do not wait for a
 * stalled writer, that data persists across reopening, and that modes are owner-only under any
 * umask. It checks that damaged or wrongly shaped files are set aside as .bad with no key text
 * logged, and that links are followed only to the user's own regular file.
 */
#include "trust/file_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/held_file_writer.h"
#include "fakes/temp_dir.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Serves both as a dictionary key and as the marker searched for in log lines, showing that no
// stored content is logged.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

mode_t modeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type bits so the result compares directly with 0600 or 0700.
  return info.st_mode & 07777;
}

std::string readFile(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// Plants a file as a backup or copy might leave it: the folder owner-only and the file given
// `mode` after writing, so a test varies one mode at a time.
void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

class FileSecretStoreTest : public ::testing::Test {
 protected:
  // Two folder levels sit under the temporary root, so the umask test can check that both created
  // folders end up 0700.
  void SetUp() override { path_ = root_ / "data" / "kavren-vuvo" / "phones.json"; }

  // Every store opened here logs into lines_, so a test sees the lines of all the stores it
  // opened.
  std::unique_ptr<FileSecretStore> open(JsonObjectFile::FileWriter writer = {}) {
    return std::make_unique<FileSecretStore>(
        path_, [this](std::string_view line) { lines_.emplace_back(line); }, std::move(writer));
  }

  testing::TempDir root_{"phones"};
  fs::path path_;
  std::vector<std::string> lines_;
  testing::HeldFileWriter disk_;
};

// One key's state with a varying counter, so that successive saves differ.
json statesAt(int counter) {
  return {{kKey, {{"signs", true}, {"replies", false}, {"counter", counter}}}};
}

// Key states are saved on wifiQueue at the first signed frame and every 2 s after: a save must
// not wait for a slow disk, and saves that pile up behind one must be written once, newest.
TEST_F(FileSecretStoreTest, SavesDoNotWaitForAStalledDiskAndOnlyTheLatestIsWritten) {
  auto store = open(disk_.writer());
  // Holding the writer before the first save stalls that write on its way to disk, while the store
  // keeps taking calls.
  disk_.hold();
  store->save("approvedPhones", json{{kKey, "Phone"}});
  disk_.awaitHeldWrite();

  for (int counter = 1; counter <= 20; ++counter) {
    store->save("approvedPhonesV2", statesAt(counter));
    // Each load already sees the newest save, though none of these saves has reached the disk.
    ASSERT_EQ(store->load("approvedPhonesV2"), statesAt(counter));
  }
  store->remove("approvedPhones");
  EXPECT_FALSE(store->load("approvedPhones"));
  // Nothing is on disk yet: the one write begun is still held.
  EXPECT_FALSE(fs::exists(path_));

  disk_.release();
  store->flush();
  const std::vector<std::string> written = disk_.written();
  // The held write, then a single write carrying the last of the twenty saves and the removal; the
  // saves in between are never written.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(json::parse(written[0]), (json{{"approvedPhones", {{kKey, "Phone"}}}}));
  EXPECT_EQ(json::parse(written[1]), (json{{"approvedPhonesV2", statesAt(20)}}));
  EXPECT_EQ(modeOf(path_), 0600);

  auto reopened = open();
  EXPECT_EQ(reopened->load("approvedPhonesV2"), statesAt(20));
  EXPECT_FALSE(reopened->load("approvedPhones"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FileSecretStoreTest, DictionariesSurviveReopeningAndRemoveForgetsOne) {
  const json phones = {{kKey, "Dana's phone"}};
  const json states = {{kKey, {{"signs", true}, {"replies", false}, {"counter", 42}}}};
  {
    // Each block drops its store without a flush, and the next store still reads what it saved.
    auto store = open();
    EXPECT_FALSE(store->load("approvedPhones"));
    store->save("approvedPhones", phones);
    store->save("approvedPhonesV2", states);
  }
  {
    auto store = open();
    EXPECT_EQ(store->load("approvedPhones"), phones);
    EXPECT_EQ(store->load("approvedPhonesV2"), states);
    store->remove("approvedPhonesV2");
  }
  auto store = open();
  EXPECT_EQ(store->load("approvedPhones"), phones);
  EXPECT_FALSE(store->load("approvedPhonesV2"));
  EXPECT_EQ(store->names(), std::vector<std::string>{"approvedPhones"});
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FileSecretStoreTest, FolderAndFileAreOwnerOnlyWhateverTheUmask) {
  // 0277 even takes away the owner's write bit, yet the modes come out the same.
  for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // Removed each round so the folders are created afresh under the new umask.
    fs::remove_all(root_ / "data");
    const mode_t previous = ::umask(mask);
    open()->save("approvedPhones", json{{kKey, "Phone"}});
    ::umask(previous);
    EXPECT_EQ(modeOf(path_), 0600);
    EXPECT_EQ(modeOf(path_.parent_path()), 0700);
    EXPECT_EQ(modeOf(path_.parent_path().parent_path()), 0700);
    EXPECT_EQ(open()->load("approvedPhones"), (json{{kKey, "Phone"}}));
  }
}

TEST_F(FileSecretStoreTest, DamagedFileIsKeptAsideWithoutItsContentInTheLog) {
  const std::string damaged = std::string("{\"approvedPhones\": {\"") + kKey + "\": ";
  writeFile(path_, damaged, 0600);

  auto store = open();
  EXPECT_FALSE(store->load("approvedPhones"));
  // Exactly one line is logged, and it must not quote the key from the damaged text.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].find(kKey), std::string::npos);
  const fs::path aside = path_.string() + ".bad";
  EXPECT_EQ(modeOf(aside), 0600);
  std::stringstream kept;
  kept << std::ifstream(aside).rdbuf();
  // The set-aside copy holds the damaged bytes unchanged.
  EXPECT_EQ(kept.str(), damaged);
}

// A file from a backup, a copy or an older version may be readable by others while the log
// tells the user that only they can read it.
TEST_F(FileSecretStoreTest, OpeningMakesAnExistingFileAndFolderOwnerOnly) {
  const std::string stored = json{{"approvedPhones", {{kKey, "Phone"}}}}.dump();
  // A file readable by others, in a folder open to others, as a backup or an older copy might
  // leave them.
  writeFile(path_, stored, 0644);
  ::chmod(path_.parent_path().c_str(), 0755);

  auto store = open();
  EXPECT_EQ(modeOf(path_), 0600);
  EXPECT_EQ(modeOf(path_.parent_path()), 0700);
  EXPECT_EQ(store->load("approvedPhones"), (json{{kKey, "Phone"}}));
  // One line for the folder, then one for the file, each giving the mode it had.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("(its mode was 0755)"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find("readable only by you (its mode was 0644)"), std::string::npos)
      << lines_[1];

  lines_.clear();
  open();  // nothing left to change, nothing to say
  EXPECT_TRUE(lines_.empty());
}

// The key store takes a dictionary with one value of the wrong type as no dictionary at all;
// the next save would then replace the user's phones without a word.
TEST_F(FileSecretStoreTest, DictionaryOfTheWrongShapeIsKeptAsideAndTheRestKept) {
  const json phones = {{kKey, "Phone"}};
  const json states = {{kKey, {{"signs", true}, {"replies", false}, {"counter", 9}}}};
  struct Case {
    const char* what;
    json stored;
    json kept;
  };
  // The first two cases spoil one dictionary each, which is dropped while the other survives; the
  // third holds phones as a list, leaving nothing.
  const std::vector<Case> cases = {
      {"a name that is a number",
       {{"approvedPhones", {{kKey, 7}}}, {"approvedPhonesV2", states}},
       {{"approvedPhonesV2", states}}},
      {"a state that is a text",
       {{"approvedPhones", phones}, {"approvedPhonesV2", {{kKey, "signs"}}}},
       {{"approvedPhones", phones}}},
      {"phones as a list", {{"approvedPhones", json::array({kKey})}}, json::object()},
  };
  const fs::path aside = path_.string() + ".bad";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    // Cleared each round so the file and the set-aside copy come from this case alone.
    fs::remove(aside);
    fs::remove(path_);
    const std::string bytes = c.stored.dump();
    writeFile(path_, bytes, 0600);

    auto store = open();
    for (const char* name : {"approvedPhones", "approvedPhonesV2"}) {
      EXPECT_EQ(store->load(name),
                c.kept.contains(name) ? std::optional<json>(c.kept[name]) : std::nullopt)
          << name;
    }
    // One line naming where the file was set aside, without the key.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find(aside.string()), std::string::npos) << lines_[0];
    EXPECT_EQ(lines_[0].find(kKey), std::string::npos) << lines_[0];
    EXPECT_EQ(readFile(aside), bytes);
    EXPECT_EQ(modeOf(aside), 0600);
    store->flush();
    // What fits is on disk at once, not only after the next change.
    if (c.kept.empty()) {
      EXPECT_FALSE(fs::exists(path_));
    } else {
      EXPECT_EQ(json::parse(readFile(path_)), c.kept);
    }
  }
}

// A phones.json linked into a dotfiles or synced folder stays linked, and its target is what
// changes; a link to anything but the user's own regular file is left alone, unread.
TEST_F(FileSecretStoreTest, SymbolicLinkIsKeptAndOnlyTheUsersOwnFileIsUsedBehindIt) {
  // A world-readable file in another folder, reached only through a link at the store's path.
  const fs::path elsewhere = root_ / "dotfiles" / "phones.json";
  const std::string stored = json{{"approvedPhones", {{kKey, "Phone"}}}}.dump();
  writeFile(elsewhere, stored, 0644);
  fs::create_directories(path_.parent_path());
  fs::create_symlink(elsewhere, path_);

  {
    auto store = open();
    EXPECT_EQ(store->load("approvedPhones"), (json{{kKey, "Phone"}}));
    store->save("approvedPhonesV2", statesAt(5));
  }
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), elsewhere);
  EXPECT_EQ(json::parse(readFile(elsewhere)),
            (json{{"approvedPhones", {{kKey, "Phone"}}}, {"approvedPhonesV2", statesAt(5)}}));
  // The target, not the link, is made owner-only.
  EXPECT_EQ(modeOf(elsewhere), 0600);
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(elsewhere.parent_path()))
    beside.insert(entry.path().filename().string());
  // Nothing else is left beside the target after it is replaced: no .bad and no other file.
  EXPECT_EQ(beside, std::set<std::string>{"phones.json"});

  struct Case {
    const char* what;
    fs::path target;
  };
  const fs::path folder = root_ / "a-folder";
  fs::create_directories(folder);
  // A dangling link and a link to a folder are both refused.
  const std::vector<Case> refused = {{"a link to nothing", root_ / "missing.json"},
                                     {"a link to a folder", folder}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    fs::remove(path_);
    fs::create_symlink(c.target, path_);
    {
      auto store = open();
      // The refused file is not read, yet the store still holds what is saved while it runs.
      EXPECT_FALSE(store->load("approvedPhones"));
      store->save("approvedPhones", json{{kKey, "Phone"}});
      EXPECT_EQ(store->load("approvedPhones"), (json{{kKey, "Phone"}}));
      store->flush();
    }
    // One "will not use" line; the link is left pointing where it did, and no .bad copy is made.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("will not use"), std::string::npos) << lines_[0];
    EXPECT_EQ(fs::read_symlink(path_), c.target);
    EXPECT_FALSE(fs::exists(c.target.string() + ".bad"));
  }
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(fs::exists(root_ / "missing.json"));
}

// Only root can make a file of another user's; the check is the same for everyone.
TEST_F(FileSecretStoreTest, SymbolicLinkToAnotherUsersFileIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  const fs::path theirs = root_ / "theirs.json";
  const std::string stored = json{{"approvedPhones", {{kKey, "Planted"}}}}.dump();
  writeFile(theirs, stored, 0666);
  // Gives the file to another user id, which only root may do.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::create_directories(path_.parent_path());
  fs::create_symlink(theirs, path_);

  auto store = open();
  EXPECT_FALSE(store->load("approvedPhones"));
  store->save("approvedPhones", json{{kKey, "Phone"}});
  store->flush();
  // The other user's file keeps its bytes and its mode.
  EXPECT_EQ(readFile(theirs), stored);
  EXPECT_EQ(modeOf(theirs), 0666);
  EXPECT_TRUE(fs::is_symlink(path_));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("not a file of yours"), std::string::npos) << lines_[0];
}

}  // namespace
}  // namespace kavren
