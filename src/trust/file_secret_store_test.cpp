#include "trust/file_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

  std::unique_ptr<FileSecretStore> open() {
    return std::make_unique<FileSecretStore>(
        path_, [this](std::string_view line) { lines_.emplace_back(line); });
  }

  fs::path root_;
  fs::path path_;
  std::vector<std::string> lines_;
};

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
