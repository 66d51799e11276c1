#include "trust/protected_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/held_file_writer.h"
#include "fakes/memory_stores.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
const json kPhones = {{kKey, "Dana's phone"}};
const json kStates = {{kKey, {{"signs", true}, {"replies", true}, {"counter", 77}}}};

class ProtectedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavren-protected-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    path_ = root_ / "data" / "kavren-vuvo" / "phones.json";
    auto service = std::make_unique<testing::FakeServiceStore>();
    service_ = service.get();
    store_ = std::make_unique<ProtectedStore>(
        std::move(service), false, path_,
        std::vector<std::string>{"approvedPhones", "approvedPhonesV2"},
        [this](std::string_view line) { lines_.emplace_back(line); }, disk_.writer());
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path path_;
  std::vector<std::string> lines_;
  testing::HeldFileWriter disk_;
  testing::FakeServiceStore* service_ = nullptr;
  std::unique_ptr<ProtectedStore> store_;
};

// gnome-keyring without a default keyring answers the first save with a "Choose password for
// new keyring" prompt. Until now the approval then lived only in memory, while the menu showed
// the phone as approved: it was gone at the next start.
TEST_F(ProtectedStoreTest, SavesTheServiceNeverConfirmsGoToTheFileAndTheStoreSaysSo) {
  store_->save("approvedPhones", kPhones);
  store_->save("approvedPhonesV2", kStates);
  EXPECT_FALSE(store_->keptInFile());
  EXPECT_FALSE(fs::exists(path_));

  service_->deadlinePasses();
  EXPECT_TRUE(store_->keptInFile());
  store_->flush();
  const FileSecretStore file(path_, nullptr);
  EXPECT_EQ(file.load("approvedPhones"), kPhones);
  EXPECT_EQ(file.load("approvedPhonesV2"), kStates);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("did not answer in time"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find(path_.string() + " (readable only by you)"), std::string::npos)
      << lines_[0];
  EXPECT_EQ(lines_[0].find(kKey), std::string::npos);

  // From then on the file is the store; a save no longer waits on the service at all.
  disk_.hold();
  const json later = {{kKey, {{"signs", true}, {"replies", true}, {"counter", 90}}}};
  store_->save("approvedPhonesV2", later);
  EXPECT_EQ(store_->load("approvedPhonesV2"), later);
  EXPECT_EQ(service_->load("approvedPhonesV2"), kStates);
  disk_.release();
  store_->flush();
  EXPECT_EQ(FileSecretStore(path_, nullptr).load("approvedPhonesV2"), later);

  // Forgetting reaches both, so that the keyring cannot bring the phones back later.
  store_->remove("approvedPhones");
  store_->remove("approvedPhonesV2");
  store_->flush();
  EXPECT_FALSE(store_->load("approvedPhones"));
  EXPECT_TRUE(service_->items.empty());
  EXPECT_TRUE(FileSecretStore(path_, nullptr).names().empty());
  service_->deadlinePasses();
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(ProtectedStoreTest, AServiceThatConfirmsKeepsThePhonesAndNoFileIsWritten) {
  store_->save("approvedPhones", kPhones);
  store_->remove("approvedPhonesV2");
  store_->flush();
  EXPECT_FALSE(store_->keptInFile());
  EXPECT_EQ(service_->items, (std::map<std::string, json>{{"approvedPhones", kPhones}}));
  EXPECT_EQ(store_->load("approvedPhones"), kPhones);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(disk_.written().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ProtectedStoreTest, WithoutAServiceTheFileIsUsedFromTheStart) {
  ProtectedStore store(nullptr, false, path_, {"approvedPhones"}, nullptr);
  EXPECT_TRUE(store.keptInFile());
  store.save("approvedPhones", kPhones);
  store.flush();
  EXPECT_EQ(FileSecretStore(path_, nullptr).load("approvedPhones"), kPhones);
}

}  // namespace
}  // namespace kavren
