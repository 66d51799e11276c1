#include "trust/file_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/held_file_writer.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class FileSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavren-phones-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    path_ = root_ / "data" / "kavren-vuvo" / "phones.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<FileSecretStore> open(JsonObjectFile::FileWriter writer = {}) {
    return std::make_unique<FileSecretStore>(
        path_, [this](std::string_view line) { lines_.emplace_back(line); }, std::move(writer));
  }

  fs::path root_;
  fs::path path_;
  std::vector<std::string> lines_;
  testing::HeldFileWriter disk_;
};

json statesAt(int counter) {
  return {{kKey, {{"signs", true}, {"replies", false}, {"counter", counter}}}};
}

// Key states are saved on wifiQueue at the first signed frame and every 2 s after: a save must
// not wait for a slow disk, and saves that pile up behind one must be written once, newest.
TEST_F(FileSecretStoreTest, SavesDoNotWaitForAStalledDiskAndOnlyTheLatestIsWritten) {
  auto store = open(disk_.writer());
  disk_.hold();
  store->save("approvedPhones", json{{kKey, "Phone"}});
  disk_.awaitHeldWrite();

  for (int counter = 1; counter <= 20; ++counter) {
    store->save("approvedPhonesV2", statesAt(counter));
    ASSERT_EQ(store->load("approvedPhonesV2"), statesAt(counter));
  }
  store->remove("approvedPhones");
  EXPECT_FALSE(store->load("approvedPhones"));
  EXPECT_FALSE(fs::exists(path_));

  disk_.release();
  store->flush();
  const std::vector<std::string> written = disk_.written();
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
  for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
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
  fs::create_directories(path_.parent_path());
  std::ofstream(path_) << damaged;
  ::chmod(path_.c_str(), 0600);

  auto store = open();
  EXPECT_FALSE(store->load("approvedPhones"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].find(kKey), std::string::npos);
  const fs::path aside = path_.string() + ".bad";
  EXPECT_EQ(modeOf(aside), 0600);
  std::stringstream kept;
  kept << std::ifstream(aside).rdbuf();
  EXPECT_EQ(kept.str(), damaged);
}

}  // namespace
}  // namespace kavren
