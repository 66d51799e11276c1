#include "trust/counter_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.h"
#include "fakes/virtual_time.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using Floors = std::map<std::uint32_t, std::uint64_t>;

const std::string kHeader =
    "kavren-vuvo counter floors 1: key id, slot in use (A or B), floor in slot A, floor in "
    "slot B\n";

std::string readFile(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
}

class CounterFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { path_ = root_ / "config" / "kavren-vuvo" / "counter-floors"; }

  // Mapped, or written a floor at a time, as where the file system cannot map it.
  std::unique_ptr<CounterFile> open(bool watch = true) {
    return std::make_unique<CounterFile>(
        path_,
        [this](std::string_view line) {
          std::lock_guard guard(linesMutex_);
          lines_.emplace_back(line);
        },
        *syncs_, [this] { ++syncCount_; }, GetParam(), watch);
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(linesMutex_);
    return lines_;
  }
  // What a restart finds: the file as the kernel has it, read by a store of its own.
  Floors restart() {
    CounterFile again(path_, {}, *syncs_, [] {});
    return again.load();
  }

  testing::TempDir root_{"counters"};
  fs::path path_;
  std::mutex linesMutex_;  // the watcher thread logs too
  std::vector<std::string> lines_;
  testing::VirtualTime time_;
  std::unique_ptr<Queue> syncs_ = time_.makeQueue("counters");
  int syncCount_ = 0;
};

// A killed process has run no timer, no thread and no flush: whatever record() returned from
// must be what the next start finds, straight from the file.
TEST_P(CounterFileTest, ARecordedFloorIsInTheFileTheMomentItIsRecorded) {
  auto counters = open();
  ASSERT_TRUE(counters->inFile());
  ASSERT_EQ(counters->mapped(), GetParam());
  counters->record(0x0a0b0c0d, 500);
  EXPECT_EQ(restart(), (Floors{{0x0a0b0c0d, 500}}));
  counters->record(0x11223344, 7);
  for (std::uint64_t floor = 501; floor <= 1000; ++floor) {
    counters->record(0x0a0b0c0d, floor);
    counters->record(0x0a0b0c0d, floor / 2);  // a lower floor changes nothing
  }
  EXPECT_EQ(restart(), (Floors{{0x0a0b0c0d, 1000}, {0x11223344, 7}}));
  EXPECT_EQ(counters->load(), (Floors{{0x0a0b0c0d, 1000}, {0x11223344, 7}}));
  EXPECT_EQ(syncCount_, 0) << "nothing waits for the disk on the recording thread";

  struct stat info{};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(lines_.empty());
  // Readable as it is: a header, then a line per key with its floor in the slot in use.
  const std::string text = readFile(path_);
  ASSERT_EQ(text.size(), kHeader.size() + 2 * 53);
  EXPECT_EQ(text.substr(0, kHeader.size()), kHeader);
  EXPECT_EQ(text.substr(kHeader.size(), 32), "0a0b0c0d A 00000000000000001000 ");
  EXPECT_EQ(text.substr(kHeader.size() + 32, 21), "00000000000000000999\n");
  EXPECT_EQ(text.substr(kHeader.size() + 53),
            "11223344 A 00000000000000000007 00000000000000000007\n");
}

// The disk gets the floors kSyncSeconds after a change, once for any number of changes, and
// never while nothing moves.
TEST_P(CounterFileTest, ChangesReachTheDiskOnceWithinTheSyncTime) {
  auto counters = open();
  for (std::uint64_t frame = 1; frame <= 500; ++frame) counters->record(9, frame);
  time_.advance(CounterFile::kSyncSeconds * 0.99);
  EXPECT_EQ(syncCount_, 0);
  time_.advance(CounterFile::kSyncSeconds * 0.01);
  EXPECT_EQ(syncCount_, 1);
  time_.advance(60);
  EXPECT_EQ(syncCount_, 1);
  EXPECT_EQ(time_.pending(), 0u) << "an idle store sets no timer";
  counters->record(9, 501);
  time_.advance(CounterFile::kSyncSeconds);
  EXPECT_EQ(syncCount_, 2);
  counters->flush();
  EXPECT_EQ(syncCount_, 3);
}

// A process killed in the middle of writing a floor leaves the other slot whole, and one
// killed while adding a key leaves a line without its end: the previous floor, or nothing for
// that key, and every other key as it was.
TEST_P(CounterFileTest, AWriteCutShortLeavesThePreviousFloor) {
  struct Case {
    const char* what;
    std::string lines;
    Floors found;
  };
  const std::vector<Case> cases = {
      {"a floor cut short in the slot not in use",
       "0000000a A 00000000000000000500 00000000000000009999\n",
       {{10, 500}}},
      {"slot B in use", "0000000a B 00000000000000000500 00000000000000000501\n", {{10, 501}}},
      {"a key's line not started",
       "0000000a A 00000000000000000500 00000000000000000500\n" + std::string(53, '\0'),
       {{10, 500}}},
      {"a key's line not finished",
       "0000000a A 00000000000000000500 00000000000000000500\n" +
           std::string("0000000b A 000000000000") + std::string(31, '\0'),
       {{10, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path_, kHeader + c.lines);
    EXPECT_EQ(open()->load(), c.found);
    // And so does the start after that one.
    EXPECT_EQ(restart(), c.found);
  }
}

TEST_P(CounterFileTest, DamagedFileIsKeptAsideAndWhatFitsIsKept) {
  struct Case {
    const char* what;
    std::string bytes;
    Floors kept;
  };
  const std::vector<Case> cases = {
      {"another format", R"({"0000000a": 5})", {}},
      {"a line of another shape",
       kHeader + "0000000a A 00000000000000000005 00000000000000000005\n" +
           "0000000b C 00000000000000000006 00000000000000000006\n",
       {{10, 5}}},
      {"a floor past 64 bits",
       kHeader + "0000000a A 99999999999999999999 00000000000000000005\n",
       {}},
      {"a key id that is no key id",
       kHeader + "0000000A A 00000000000000000005 00000000000000000005\n" +
           "0000000b A 00000000000000000006 00000000000000000006\n",
       {{11, 6}}},
      {"a cut-off end",
       kHeader + "0000000b A 00000000000000000006 00000000000000000006\n00",
       {{11, 6}}},
  };
  const fs::path aside = path_.string() + ".bad";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    fs::remove(aside);
    writeFile(path_, c.bytes);

    auto counters = open();
    EXPECT_EQ(counters->load(), c.kept);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find(aside.string()), std::string::npos) << lines_[0];
    EXPECT_EQ(readFile(aside), c.bytes);
    counters->record(12, 1);
    Floors expected = c.kept;
    expected[12] = 1;
    EXPECT_EQ(restart(), expected);
    EXPECT_EQ(lines_.size(), 1u);
  }
}

// The JSON file of earlier versions: its floors move into the mapped file, and it goes.
TEST_P(CounterFileTest, TheEarlierFileIsMovedIn) {
  const fs::path legacy = path_.parent_path() / CounterFile::kLegacyName;
  writeFile(legacy, R"({"0000000a": 500, "0000000b": 6})");
  writeFile(path_, kHeader + "0000000b A 00000000000000000009 00000000000000000009\n");
  auto counters = open();
  EXPECT_EQ(counters->load(), (Floors{{10, 500}, {11, 9}}));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(lines_.empty());
  counters->record(10, 501);
  EXPECT_EQ(restart(), (Floors{{10, 501}, {11, 9}}));

  // One that holds something else is kept aside; what fits still moves in.
  counters.reset();
  writeFile(legacy, R"({"0000000c": 3, "0000000d": -1})");
  EXPECT_EQ(open()->load(), (Floors{{10, 501}, {11, 9}, {12, 3}}));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(readFile(legacy.string() + ".bad"), R"({"0000000c": 3, "0000000d": -1})");
  ASSERT_EQ(lines_.size(), 1u);
}

TEST_P(CounterFileTest, ForgottenFloorsAreGoneFromTheFileAndNewOnesStartAfresh) {
  auto counters = open();
  counters->record(7, 100);
  counters->record(8, 40);
  counters->forgetAll();
  EXPECT_EQ(counters->load(), Floors{});
  EXPECT_EQ(restart(), Floors{});
  counters->record(8, 3);
  EXPECT_EQ(restart(), (Floors{{8, 3}}));
  EXPECT_EQ(readFile(path_), kHeader + "00000008 A 00000000000000000003 00000000000000000003\n");
}

// A folder that cannot be made (a file is in the way, for root as for anyone): the floors
// still hold for the run.
TEST_P(CounterFileTest, WithoutItsFileTheStoreKeepsFloorsInMemory) {
  writeFile(root_ / "config", "not a folder");
  auto counters = open();
  EXPECT_FALSE(counters->inFile());
  ASSERT_EQ(lines_.size(), 1u);
  counters->record(7, 100);
  counters->record(7, 90);
  EXPECT_EQ(counters->load(), (Floors{{7, 100}}));
  counters->flush();
  time_.advance(10);
  EXPECT_EQ(syncCount_, 0);
}

// The file changes under a running store: cut short (a second run forgetting every phone),
// replaced by another file, removed, made read-only. Nothing ends the program, a store into a
// page the file no longer backs included; the next look at the file (flush here, without a
// watcher; the sync's check on a file system that reports nothing) rewrites it from memory
// with one log line, and a restart finds every floor.
TEST_P(CounterFileTest, AFileChangedUnderTheStoreIsRewrittenFromMemory) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool logged;
    Floors also;  // what the file put in place held: kept too (another run's floors)
  };
  const std::vector<Case> cases = {
      {"cut to nothing",
       [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
       true,
       {}},
      {"cut to its header",
       [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), kHeader.size()), 0); },
       true,
       {}},
      {"replaced by another file",
       [](const fs::path& p) {
         const fs::path other = p.string() + ".other";
         writeFile(other, kHeader + "00000005 A 00000000000000000002 00000000000000000002\n");
         fs::rename(other, p);
       },
       true,
       {{5, 2}}},
      {"removed", [](const fs::path& p) { fs::remove(p); }, true, {}},
      {"made read-only", [](const fs::path& p) { ::chmod(p.c_str(), 0400); }, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    lines_.clear();
    auto counters = open(false);
    for (std::uint32_t key = 1; key <= 100; ++key) counters->record(key, 1000 + key);
    c.change(path_);
    // The page under these stores may be gone: the store must complete all the same.
    for (std::uint32_t key = 1; key <= 100; ++key) counters->record(key, 2000 + key);
    counters->record(500, 7);
    counters->flush();
    Floors expected = c.also;
    expected[500] = 7;
    for (std::uint32_t key = 1; key <= 100; ++key) expected[key] = 2000 + key;
    EXPECT_EQ(counters->load(), expected);
    EXPECT_EQ(restart(), expected);
    ASSERT_EQ(lines().size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_NE(lines()[0].find("changed under the program"), std::string::npos);
    }
    // Recording goes on into the new file.
    counters->record(1, 5000);
    expected[1] = 5000;
    EXPECT_EQ(restart(), expected);
    EXPECT_TRUE(counters->inFile());
  }
}

// With its watcher, the store notices by itself: a cut short file is whole again without
// anything recorded or flushed, as a second run's forget would leave it.
TEST_P(CounterFileTest, TheWatcherMendsACutFileByItself) {
  if (!GetParam()) GTEST_SKIP() << "a file written a floor at a time is checked at its syncs";
  auto counters = open();
  counters->record(1, 100);
  counters->record(2, 200);
  ASSERT_EQ(::truncate(path_.c_str(), kHeader.size()), 0);
  // Bounded, so that a lost notice fails rather than hangs; the watcher normally takes
  // microseconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((readFile(path_).size() != kHeader.size() + 2 * 53 || lines().empty()) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(restart(), (Floors{{1, 100}, {2, 200}}));
  EXPECT_EQ(lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Floors, CounterFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Mapped" : "Written";
                         });

}  // namespace
}  // namespace kavren
