#include "trust/counter_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/held_file_writer.h"
#include "fakes/temp_dir.h"
#include "fakes/virtual_time.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Floors = std::map<std::uint32_t, std::uint64_t>;

std::string readFile(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

class CounterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_ / "config" / "kavren-vuvo" / "counters.json";
  }

  std::unique_ptr<CounterFile> open(JsonObjectFile::FileWriter writer = {}) {
    return std::make_unique<CounterFile>(
        path_, [this](std::string_view line) { lines_.emplace_back(line); }, *timers_,
        std::move(writer));
  }

  testing::TempDir root_{"counters"};
  fs::path path_;
  std::vector<std::string> lines_;
  testing::VirtualTime time_;
  std::unique_ptr<Queue> timers_ = time_.makeQueue("counters");
  testing::HeldFileWriter disk_;
};

// A window moved by a MIDI frame must be on its way to the disk well within 100 ms, however
// many frames move it meanwhile and however slow the disk is, and recording must never wait.
TEST_F(CounterFileTest, ChangesGatherIntoOneWriteWithinTheBoundAndNeverWait) {
  auto counters = open(disk_.writer());
  disk_.hold();
  for (std::uint64_t frame = 1; frame <= 500; ++frame) {
    counters->record(0x0a0b0c0d, frame);
    counters->record(0x11223344, 1000 + frame);
    counters->record(0x0a0b0c0d, frame / 2);  // a lower floor changes nothing
  }
  time_.advance(CounterFile::kGatherSeconds * 0.99);
  EXPECT_TRUE(disk_.written().empty());
  time_.advance(CounterFile::kGatherSeconds * 0.01);
  disk_.awaitHeldWrite();

  // The disk is stuck in that write; frames keep coming and are recorded at once.
  for (std::uint64_t frame = 501; frame <= 600; ++frame) counters->record(0x0a0b0c0d, frame);
  EXPECT_EQ(counters->load(), (Floors{{0x0a0b0c0d, 600}, {0x11223344, 1500}}));
  time_.advance(CounterFile::kGatherSeconds);
  disk_.release();
  counters->flush();

  const std::vector<std::string> written = disk_.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(json::parse(written[0]), (json{{"0a0b0c0d", 500}, {"11223344", 1500}}));
  EXPECT_EQ(json::parse(written[1]), (json{{"0a0b0c0d", 600}, {"11223344", 1500}}));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(lines_.empty());

  // Nothing changed, nothing written: a quiet disk while nothing moves.
  time_.advance(10);
  counters->flush();
  EXPECT_EQ(disk_.written().size(), 2u);
}

// kill -9: whatever was handed to the disk is what the next start finds; the changes still
// gathering are lost, which is why they gather for so short a time.
TEST_F(CounterFileTest, RestartAfterAKillFindsWhatReachedTheDisk) {
  auto running = open();
  running->record(7, 100);
  running->record(8, 40);
  time_.advance(CounterFile::kGatherSeconds);
  running->flush();
  running->record(7, 200);  // still gathering when the process dies

  std::vector<std::string> restartLines;
  CounterFile restarted(
      path_, [&](std::string_view l) { restartLines.emplace_back(l); }, *timers_);
  running->flush();
  EXPECT_EQ(restarted.load(), (Floors{{7, 100}, {8, 40}}));
  EXPECT_TRUE(restartLines.empty());

  // Forgetting reaches the file too.
  running->forget(8);
  running->flush();
  EXPECT_EQ(json::parse(readFile(path_)), (json{{"00000007", 200}}));
  running->forgetAll();
  running->flush();
  EXPECT_EQ(json::parse(readFile(path_)), json::object());
}

TEST_F(CounterFileTest, DamagedFileIsKeptAsideAndWhatFitsIsKept) {
  struct Case {
    const char* what;
    std::string bytes;
    Floors kept;
  };
  const std::vector<Case> cases = {
      {"not JSON", R"({"0000000a": 5)", {}},
      {"a list", "[5]", {}},
      {"a negative floor", R"({"0000000a": 5, "0000000b": -1})", {{10, 5}}},
      {"a text floor", R"({"0000000a": "5", "0000000b": 6})", {{11, 6}}},
      {"a key id that is no key id", R"({"zz": 5, "0000000b": 6, "b": 1})", {{11, 6}}},
  };
  const fs::path aside = path_.string() + ".bad";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    fs::remove(aside);
    fs::create_directories(path_.parent_path());
    ::chmod(path_.parent_path().c_str(), 0700);
    std::ofstream(path_, std::ios::binary) << c.bytes;
    ::chmod(path_.c_str(), 0600);

    auto counters = open();
    EXPECT_EQ(counters->load(), c.kept);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find(aside.string()), std::string::npos) << lines_[0];
    EXPECT_EQ(readFile(aside), c.bytes);
    counters->record(12, 1);
    counters->flush();
    Floors expected = c.kept;
    expected[12] = 1;
    EXPECT_EQ(open()->load(), expected);
    EXPECT_EQ(lines_.size(), 1u);
  }
}

}  // namespace
}  // namespace kavren
