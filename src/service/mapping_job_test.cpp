/*
 * Checks MappingJob in virtual time. The fixture's installer counts its calls, advances the clock
 * by installSeconds as a slow disk would, and returns a preset outcome, while the log callback
 * collects the lines. Each test starts the job and advances far enough for the install, the posted
 * result and the slow-install timer to have run. withoutMenu is checked on its own with plain
 * strings.
 */
#include "service/mapping_job.h"

#include <gtest/gtest.h>

#include "fakes/virtual_time.h"

namespace kavren {
namespace {

using testing::VirtualTime;

struct JobFixture {
  VirtualTime time;
  std::unique_ptr<Queue> mainQueue = time.makeQueue("main");
  std::unique_ptr<Queue> mappingQueue = time.makeQueue("mapping");
  std::vector<std::string> lines;
  int installs = 0;
  double installSeconds = 0;
  MappingInstaller::Outcome result;

  // Declared last, after everything its callbacks reach through `this`; the callbacks write into
  // this fixture.
  std::shared_ptr<MappingJob> job = std::make_shared<MappingJob>(
      *mainQueue, *mappingQueue,
      [this] {
        ++installs;
        // A slow disk: the installation finishes `installSeconds` later in virtual time.
        time.advance(installSeconds);
        return result;
      },
      [this](std::string_view line) { lines.emplace_back(line); });
};

TEST(MappingJob, LogsTheResultAndDropsRequestsWhileRunning) {
  JobFixture f;
  f.result.updated = {"Mixxx (Flatpak)", "Mixxx"};
  f.result.error = "Couldn't write to Mixxx's folder (x). y";
  int done = 0;
  f.job->start([&] { ++done; });
  // Comes while the first run is still installing, so it is dropped: one install and one `done`
  // are expected.
  f.job->start([&] { ++done; });
  EXPECT_TRUE(f.job->installing());
  f.time.advance(10);
  EXPECT_EQ(f.installs, 1);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(f.job->installing());
  const std::vector<std::string> expected = {
      "Mixxx mapping installed/updated in: Mixxx (Flatpak), Mixxx",
      "Couldn't write to Mixxx's folder (x). y"};
  EXPECT_EQ(f.lines, expected);
}

TEST(MappingJob, SaysStillInstallingOnceOnlyWhenSlowerThanThreeSeconds) {
  // The two durations lie on either side of the 3 seconds that the test name gives as the
  // threshold.
  for (double seconds : {2.9, 3.5}) {
    JobFixture f;
    f.installSeconds = seconds;
    f.result.current = {"Mixxx"};
    f.job->start(nullptr);
    f.time.advance(20);
    const bool slow = seconds > 3.0;
    ASSERT_EQ(f.lines.size(), slow ? 2u : 1u) << seconds;
    if (slow) {
      // rfind with position 0 returns 0 only when the line starts with the prefix.
      EXPECT_EQ(f.lines[0].rfind("Mixxx mapping: still installing", 0), 0u);
    }
    EXPECT_EQ(f.lines.back(), "Mixxx mapping up to date in: Mixxx");
  }
}

TEST(MappingJob, AnErrorWithoutAMenuNamesTheFolderToCopyFrom) {
  const std::string error =
      "Couldn't write to Mixxx's folder (/home/dj/.mixxx/controllers: Permission denied). "
      "Check that this folder belongs to you and is writable, or use \u201CShow mapping files\u201D.";
  EXPECT_EQ(
      withoutMenu(error, "/usr/share/kavren-vuvo/mapping"),
      "Couldn't write to Mixxx's folder (/home/dj/.mixxx/controllers: Permission denied). Check that this "
      "folder belongs to you and is writable, or copy Kavren.midi.xml and Kavren.script.js from "
      "/usr/share/kavren-vuvo/mapping into it by hand.");
  // An error without the menu hint is returned as it was.
  EXPECT_EQ(withoutMenu("something else", "/x"), "something else");
}

}  // namespace
}  // namespace kavren
