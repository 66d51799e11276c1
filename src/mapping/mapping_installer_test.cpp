/*
 * Exercises MappingInstaller against real folders in a temporary tree. Fixture builds an empty
 * home and a resource folder holding a version-5 mapping. Each InstallTable row arranges the
 * folders, runs install and compares the updated and current labels, the error text and the files
 * left on disk. Separate tables pin mappingVersion and keepingCalibration on plain strings.
 * Standalone tests cover reruns, folder order, very long numbers and the mapping shipped with the
 * program.
 */
#include "mapping/mapping_installer.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "mapping/mapping_resources.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using MappingInstaller::install;
using MappingInstaller::keepingCalibration;
using MappingInstaller::mappingVersion;
using MappingInstaller::Outcome;
using Labels = std::vector<std::string>;

// Labels and relative paths as the installer reports them; mixxxFolders lists the Flatpak pair
// before the native one.
const std::string kFlatpak = "Mixxx (Flatpak)";
const std::string kNative = "Mixxx";
const fs::path kFlatpakFolder = ".var/app/org.mixxx.Mixxx/.mixxx";
const fs::path kNativeFolder = ".mixxx";

// Absent when the file cannot be opened, so comparing against a std::string fails on a missing
// file. Binary mode keeps the bytes exact.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Creates missing parent folders first, so one call can lay down a file at any depth; an existing
// file is truncated.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A minimal script in the shape the installer's patterns match: a version, then both calibration
// assignments, each ending in ';'. For example, script("5", "20", "0.5") is the source script.
std::string script(const std::string& version, const std::string& ticks, const std::string& bend) {
  return "var Kavren = {};\nKavren.MAPPING_VERSION = " + version +
         ";\nKavren.ticksPerRev = " + ticks + ";\nKavren.bendScale = " + bend +
         ";\nKavren.init = function() {};\n";
}

// `text` with the number assigned to Kavren.<key> replaced by `number`.
std::string withNumber(const std::string& text, const std::string& key, const std::string& number) {
  // Group 1 is the number. Only the first assignment is replaced, and a missing one is reported as
  // a test failure instead of passing silently.
  std::smatch match;
  const std::regex assignment("Kavren\\." + key + "\\s*=\\s*([0-9.]+)\\s*;");
  if (!std::regex_search(text, match, assignment)) {
    ADD_FAILURE() << key;
    return text;
  }
  const auto at = static_cast<std::size_t>(match.position(1));
  return text.substr(0, at) + number + text.substr(at + static_cast<std::size_t>(match.length(1)));
}

// The resource files: version 5 with ticksPerRev 20 and bendScale 0.5. Installed scripts in the
// rows are judged against these numbers.
const std::string kSourceXml = "<MixxxControllerPreset>v5</MixxxControllerPreset>\n";
const std::string kSourceScript = script("5", "20", "0.5");

// Each instance owns a new temporary tree. home starts empty, resources holds the two source
// files, and elsewhere lies outside every Mixxx folder so that link rows can point into it.
struct Fixture {
  testing::TempDir temp{"mapping"};
  fs::path home = temp.path() / "home";
  fs::path source = temp.path() / "resources";
  fs::path outside = temp.path() / "elsewhere";

  // No settings folder is created here, so no Mixxx is found until a row's arrange step makes one.
  Fixture() {
    fs::create_directories(home);
    fs::create_directories(outside);
    writeFile(source / "Kavren.midi.xml", kSourceXml);
    writeFile(source / "Kavren.script.js", kSourceScript);
  }
  // Takes a settings folder relative to home, as mixxxFolders joins it, and appends the same
  // folder name installInto uses.
  fs::path controllers(const fs::path& settings) const { return home / settings / "controllers"; }
  void installed(const fs::path& settings, const std::string& xml, const std::string& js) const {
    writeFile(controllers(settings) / "Kavren.midi.xml", xml);
    writeFile(controllers(settings) / "Kavren.script.js", js);
  }
};

// Rebuilds the installer's folder error text character for character, so any change to the wording
// there must be matched here.
std::string folderError(const std::string& label, const std::string& description) {
  return "Couldn't write to " + label + "'s folder (" + description +
         "). Check that this folder belongs to you and is writable, or use “Show mapping "
         "files”.";
}

// One row of the install table. updated and current are the expected label lists in order. error
// builds the expected text from the fixture, whose paths name this run's temporary folder. check
// inspects the disk afterwards.
struct InstallCase {
  const char* name;
  std::function<void(Fixture&)> arrange;
  Labels updated;
  Labels current;
  std::function<std::optional<std::string>(const Fixture&)> error;
  std::function<void(const Fixture&)> check;
};

void expectInstalled(const Fixture& f, const fs::path& settings, const std::string& xml,
                     const std::string& js) {
  EXPECT_EQ(readFile(f.controllers(settings) / "Kavren.midi.xml"), xml);
  EXPECT_EQ(readFile(f.controllers(settings) / "Kavren.script.js"), js);
}

// Matches outcome.error only when no folder failed.
auto noError = [](const Fixture&) { return std::optional<std::string>(); };

const InstallCase kInstallCases[] = {
    {"NoMixxxFolderFindsNothingAndCreatesNothing",
     [](Fixture&) {},
     {},
     {},
     noError,
     [](const Fixture& f) { EXPECT_TRUE(fs::is_empty(f.home)); }},
    {"PlainFileNamedLikeTheSettingsFolderIsNoMixxx",
     [](Fixture& f) { writeFile(f.home / kNativeFolder, "not a folder"); },
     {},
     {},
     noError,
     [](const Fixture& f) { EXPECT_TRUE(fs::is_regular_file(f.home / kNativeFolder)); }},
    {"OnlyNativeFolderGetsBothFiles",
     [](Fixture& f) { fs::create_directories(f.home / kNativeFolder); },
     {kNative},
     {},
     noError,
     [](const Fixture& f) { expectInstalled(f, kNativeFolder, kSourceXml, kSourceScript); }},
    {"BothFoldersFlatpakFirst",
     [](Fixture& f) {
       // Created native first, so the expected order (Flatpak, then native) must come from the
       // installer's candidate list and not from creation order.
       fs::create_directories(f.home / kNativeFolder);
       fs::create_directories(f.home / kFlatpakFolder);
     },
     {kFlatpak, kNative},
     {},
     noError,
     [](const Fixture& f) {
       expectInstalled(f, kFlatpakFolder, kSourceXml, kSourceScript);
       expectInstalled(f, kNativeFolder, kSourceXml, kSourceScript);
     }},
    {"NewerInstalledVersionIsNeverDowngraded",
     [](Fixture& f) { f.installed(kNativeFolder, "newer xml", script("7", "20", "0.5")); },
     {},
     {kNative},
     noError,
     [](const Fixture& f) {
       // Installed 7 is newer than source 5, so installInto returns before the file loop. Even the
       // differing xml stays, and the folder counts as current.
       expectInstalled(f, kNativeFolder, "newer xml", script("7", "20", "0.5"));
     }},
    {"EqualVersionDifferingOnlyInCalibrationNeedsNoWrite",
     [](Fixture& f) { f.installed(kNativeFolder, kSourceXml, script("5", "24.50", "0.5")); },
     {},
     {kNative},
     noError,
     [](const Fixture& f) {
       // Equal versions reach the file loop. keepingCalibration puts 24.50 into the fresh script,
       // which then equals the installed bytes, so neither file is written.
       expectInstalled(f, kNativeFolder, kSourceXml, script("5", "24.50", "0.5"));
     }},
    {"OlderInstalledVersionIsUpdatedKeepingCalibrationAsWritten",
     [](Fixture& f) { f.installed(kNativeFolder, "old xml", script("4", "24.50", "0.750")); },
     {kNative},
     {},
     noError,
     [](const Fixture& f) {
       // 4 is older than 5, so both files are written. The numbers are copied as text, so 24.50
       // and 0.750 keep their trailing zeros.
       expectInstalled(f, kNativeFolder, kSourceXml, script("5", "24.50", "0.750"));
     }},
    {"InstalledScriptWithoutVersionIsUpdatedKeepingCalibration",
     [](Fixture& f) { f.installed(kNativeFolder, kSourceXml, "Kavren.ticksPerRev = 30;\n"); },
     {kNative},
     {},
     noError,
     [](const Fixture& f) {
       // Without a version there is no downgrade check. The old ticksPerRev 30 is kept, and
       // bendScale, which the old script lacks, stays at the source 0.5.
       expectInstalled(f, kNativeFolder, kSourceXml, script("5", "30", "0.5"));
     }},
    {"ZeroCalibrationIsNotKept",
     [](Fixture& f) { f.installed(kNativeFolder, kSourceXml, script("4", "0", "0.00")); },
     {kNative},
     {},
     noError,
     [](const Fixture& f) { expectInstalled(f, kNativeFolder, kSourceXml, kSourceScript); }},
    {"NonUtf8InstalledScriptHasNoVersionAndNoCalibration",
     [](Fixture& f) {
       // Per the case name, the appended bytes make the installed script invalid UTF-8.
       // mappingVersion therefore sees no version 9, and keepingCalibration keeps neither 24.5 nor
       // 0.7.
       f.installed(kNativeFolder, kSourceXml, script("9", "24.5", "0.7") + "// \xff\n");
     },
     {kNative},
     {},
     noError,
     [](const Fixture& f) { expectInstalled(f, kNativeFolder, kSourceXml, kSourceScript); }},
    {"VersionSplitOverTwoLinesIsNoVersion",
     [](Fixture& f) {
       // The pattern's \s* spans the line break, but afterLastEquals leaves "\n 9".
       // trimBlanksAndTabs keeps the line break, so parseInt64 rejects it. With no version the
       // update proceeds and 24.5 is still kept.
       f.installed(kNativeFolder, kSourceXml,
                   "Kavren.MAPPING_VERSION =\n 9;\nKavren.ticksPerRev = 24.5;\n");
     },
     {kNative},
     {},
     noError,
     [](const Fixture& f) {
       expectInstalled(f, kNativeFolder, kSourceXml, script("5", "24.5", "0.5"));
     }},
    {"FolderThatCannotBeWrittenDoesNotStopTheNext",
     [](Fixture& f) {
       // Tests run as root, where permissions refuse nothing: a file in the way does.
       writeFile(f.controllers(kFlatpakFolder), "a file where the folder should be");
       // Flatpak comes first and fails, yet install moves on: native lands in updated while the
       // error carries the Flatpak label.
       fs::create_directories(f.home / kNativeFolder);
     },
     {kNative},
     {},
     [](const Fixture& f) {
       // mkdirat's EEXIST is let through for the plain file. openat with O_DIRECTORY then fails,
       // and fstatat finds no link, so the text is the plain errno message.
       return std::optional(
           folderError(kFlatpak, f.controllers(kFlatpakFolder).string() + ": Not a directory"));
     },
     [](const Fixture& f) { expectInstalled(f, kNativeFolder, kSourceXml, kSourceScript); }},
    {"LinkedControllersFolderIsRefusedAndNothingWrittenThroughIt",
     [](Fixture& f) {
       fs::create_directories(f.home / kNativeFolder);
       // mkdirat reports EEXIST for the link. openat with O_NOFOLLOW then fails, and fstatat
       // without following sees the link, which gives the "is a symbolic link" text.
       fs::create_directory_symlink(f.outside, f.controllers(kNativeFolder));
     },
     {},
     {},
     [](const Fixture& f) {
       return std::optional(
           folderError(kNative, f.controllers(kNativeFolder).string() + ": is a symbolic link"));
     },
     [](const Fixture& f) {
       // Nothing reached the link's target, and the link itself is left where it was.
       EXPECT_TRUE(fs::is_empty(f.outside));
       EXPECT_TRUE(fs::is_symlink(f.controllers(kNativeFolder)));
     }},
    {"LinkedMappingFileIsReplacedAndItsTargetLeftAlone",
     [](Fixture& f) {
       // The target claims version 9. readInstalled refuses links, so the installed script has no
       // version and no calibration: it is neither treated as newer nor mined for 24.5 and 0.7.
       writeFile(f.outside / "target.js", script("9", "24.5", "0.7"));
       fs::create_directories(f.controllers(kNativeFolder));
       writeFile(f.controllers(kNativeFolder) / "Kavren.midi.xml", kSourceXml);
       fs::create_symlink(f.outside / "target.js",
                          f.controllers(kNativeFolder) / "Kavren.script.js");
     },
     {kNative},
     {},
     noError,
     [](const Fixture& f) {
       // renameat replaces the link entry itself, so the target keeps its bytes and the script
       // name becomes a regular file with the source content.
       EXPECT_EQ(readFile(f.outside / "target.js"), script("9", "24.5", "0.7"));
       const auto link = f.controllers(kNativeFolder) / "Kavren.script.js";
       EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
       expectInstalled(f, kNativeFolder, kSourceXml, kSourceScript);
     }},
    {"ShippedMappingUpdatesTheOneBeforeItKeepingCalibration",
     [](Fixture& f) {
       // The mapping as shipped one version back, calibrated by the user.
       for (const auto name : MappingInstaller::files)
         fs::copy_file(mappingSourceFolder() / name, f.source / name,
                       fs::copy_options::overwrite_existing);
       // Starts from the real shipped script, one version lower and with user numbers, so the
       // update path runs on the actual script text instead of the test layout.
       std::string previous = *readFile(f.source / "Kavren.script.js");
       const auto version = mappingVersion(previous);
       ASSERT_TRUE(version);
       previous = withNumber(previous, "MAPPING_VERSION", std::to_string(*version - 1));
       previous = withNumber(withNumber(previous, "ticksPerRev", "24.50"), "bendScale", "0.125");
       f.installed(kNativeFolder, "previous xml", previous);
     },
     {kNative},
     {},
     noError,
     [](const Fixture& f) {
       // Expected is the shipped script with only the two numbers substituted. Everything else,
       // the version included, comes from the new file.
       const std::string shipped = *readFile(f.source / "Kavren.script.js");
       expectInstalled(
           f, kNativeFolder, *readFile(f.source / "Kavren.midi.xml"),
           withNumber(withNumber(shipped, "ticksPerRev", "24.50"), "bendScale", "0.125"));
     }},
    {"MissingResourceFileIsAFolderError",
     [](Fixture& f) {
       // The xml comes first in files, so its read fails before anything is written and the folder
       // ends up in neither list.
       fs::remove(f.source / "Kavren.midi.xml");
       fs::create_directories(f.home / kNativeFolder);
     },
     {},
     {},
     [](const Fixture& f) {
       return std::optional(folderError(
           kNative, (f.source / "Kavren.midi.xml").string() + ": No such file or directory"));
     },
     [](const Fixture&) {}},
};

// Gives each row its name in test output instead of a dump of its std::function members.
void PrintTo(const InstallCase& c, std::ostream* out) {
  *out << c.name;
}

class InstallTable : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstallTable, InstallsIntoEachFolderFound) {
  const InstallCase& c = GetParam();
  Fixture f;
  c.arrange(f);
  const Outcome outcome = install(f.source, f.home);
  EXPECT_EQ(outcome.updated, c.updated);
  EXPECT_EQ(outcome.current, c.current);
  // The expected text depends on this fixture's temporary paths, so it is built per run.
  EXPECT_EQ(outcome.error, c.error(f));
  // Expects mixxxFound exactly when some folder produced a label or an error.
  EXPECT_EQ(outcome.mixxxFound(),
            !c.updated.empty() || !c.current.empty() || c.error(f).has_value());
  c.check(f);
}

INSTANTIATE_TEST_SUITE_P(MappingInstaller, InstallTable, ::testing::ValuesIn(kInstallCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Inode plus nanosecond modification time. A rename onto the name changes the inode and a rewrite
// in place changes the time, so equal stamps mean no write happened.
struct FileStamp {
  ino_t inode;
  std::int64_t modified;
  bool operator==(const FileStamp&) const = default;
};

// lstat stamps a link as itself and not its target.
FileStamp stamp(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

TEST(MappingInstaller, SecondRunWritesNothingAndLeavesNoTemporaryFiles) {
  Fixture f;
  // An older Flatpak install and an empty native folder make the first run write into both.
  f.installed(kFlatpakFolder, "old xml", script("4", "24.50", "0.5"));
  fs::create_directories(f.home / kNativeFolder);
  const Outcome first = install(f.source, f.home);
  ASSERT_EQ(first.updated, (Labels{kFlatpak, kNative}));

  std::vector<FileStamp> before;
  for (const auto& settings : {kFlatpakFolder, kNativeFolder}) {
    for (const auto name : MappingInstaller::files)
      before.push_back(stamp(f.controllers(settings) / name));
  }
  const Outcome second = install(f.source, f.home);
  EXPECT_EQ(second.updated, Labels{});
  EXPECT_EQ(second.current, (Labels{kFlatpak, kNative}));
  EXPECT_FALSE(second.error);

  std::vector<FileStamp> after;
  for (const auto& settings : {kFlatpakFolder, kNativeFolder}) {
    for (const auto name : MappingInstaller::files)
      after.push_back(stamp(f.controllers(settings) / name));
    // directory_iterator also lists dot-files, so a leftover temporary name would raise the count
    // above 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.controllers(settings)), {}), 2)
        << "only the two mapping files, no temporary leftovers";
  }
  EXPECT_EQ(before, after);
}

TEST(MappingInstaller, FolderListSkipsMissingFoldersAndKeepsOrder) {
  Fixture f;
  // Both folders are missing at first, so the list is empty. Created native first, the result must
  // still put Flatpak first.
  EXPECT_TRUE(MappingInstaller::mixxxFolders(f.home).empty());
  fs::create_directories(f.home / kNativeFolder);
  fs::create_directories(f.home / kFlatpakFolder);
  const auto folders = MappingInstaller::mixxxFolders(f.home);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], std::pair(f.home / kFlatpakFolder, kFlatpak));
  EXPECT_EQ(folders[1], std::pair(f.home / kNativeFolder, kNative));
}

struct VersionCase {
  const char* name;
  std::optional<std::string> bytes;
  std::optional<std::int64_t> version;
};

void PrintTo(const VersionCase& c, std::ostream* out) {
  *out << c.name;
}

class VersionTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTable, ReadsTheFirstVersionAssignment) {
  EXPECT_EQ(mappingVersion(GetParam().bytes), GetParam().version);
}

// The first assignment wins because regex_search stops at the first match. INT64_MAX fits, while
// one more makes from_chars report out of range. The rows ending in odd bytes fail the UTF-8 check
// before any pattern runs.
INSTANTIATE_TEST_SUITE_P(
    MappingInstaller, VersionTable,
    ::testing::Values(
        VersionCase{"AbsentBytes", std::nullopt, std::nullopt},
        VersionCase{"PlainAssignment", "Kavren.MAPPING_VERSION = 12;", 12},
        VersionCase{"TabsAroundEquals", "Kavren.MAPPING_VERSION\t=\t7;", 7},
        VersionCase{"FirstAssignmentWins",
                    "x();\nKavren.MAPPING_VERSION=3;\nKavren.MAPPING_VERSION = 4;\n", 3},
        VersionCase{"SplitOverTwoLines", "Kavren.MAPPING_VERSION =\n 5;", std::nullopt},
        VersionCase{"LargestNumber", "Kavren.MAPPING_VERSION = 9223372036854775807;", INT64_MAX},
        VersionCase{"TooLarge", "Kavren.MAPPING_VERSION = 9223372036854775808;", std::nullopt},
        VersionCase{"CaseMatters", "kavren.mapping_version = 2;", std::nullopt},
        VersionCase{"NoNumber", "Kavren.MAPPING_VERSION = two;", std::nullopt},
        VersionCase{"MultiByteTextIsFine",
                    "// \xe2\x80\x9cKavren\xe2\x80\x9d\nKavren.MAPPING_VERSION = 2;", 2},
        VersionCase{"InvalidByte", "Kavren.MAPPING_VERSION = 1; // \xff", std::nullopt},
        VersionCase{"TruncatedSequence", "Kavren.MAPPING_VERSION = 1; // \xe2\x80", std::nullopt},
        VersionCase{"OverlongSlash", "Kavren.MAPPING_VERSION = 1; // \xc0\xaf", std::nullopt},
        VersionCase{"Surrogate", "Kavren.MAPPING_VERSION = 1; // \xed\xa0\x80", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

struct CalibrationCase {
  const char* name;
  std::string old;
  std::string fresh;
  std::string expected;
};

void PrintTo(const CalibrationCase& c, std::ostream* out) {
  *out << c.name;
}

class CalibrationTable : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationTable, KeepsOnlyTheCalibrationNumbers) {
  EXPECT_EQ(keepingCalibration(GetParam().old, GetParam().fresh), GetParam().expected);
}

// A leading '-' stops the pattern from matching at all. Only the number text is copied, so the
// fresh spacing stays. Only the first fresh assignment is replaced. Invalid UTF-8 in either input
// returns fresh untouched.
INSTANTIATE_TEST_SUITE_P(
    MappingInstaller, CalibrationTable,
    ::testing::Values(
        CalibrationCase{"BothKeptCharacterForCharacter", script("1", "24.50", "0.750"),
                        script("2", "128", "0.5"), script("2", "24.50", "0.750")},
        CalibrationCase{"ZeroIsNotKept", script("1", "0", "0.00"), script("2", "128", "0.5"),
                        script("2", "128", "0.5")},
        CalibrationCase{"NegativeIsNoNumber", "Kavren.bendScale = -1;", script("2", "128", "0.5"),
                        script("2", "128", "0.5")},
        CalibrationCase{"MissingKeyKeepsTheFreshValue", "Kavren.bendScale = 2;",
                        script("2", "128", "0.5"), script("2", "128", "2")},
        CalibrationCase{"SpacingAroundTheOldNumberIsNotCopied", "Kavren.ticksPerRev  =  30 ;",
                        "Kavren.ticksPerRev = 128;", "Kavren.ticksPerRev = 30;"},
        CalibrationCase{"OnlyTheFirstFreshAssignmentChanges", "Kavren.ticksPerRev = 30;",
                        "Kavren.ticksPerRev = 1;\nKavren.ticksPerRev = 2;\n",
                        "Kavren.ticksPerRev = 30;\nKavren.ticksPerRev = 2;\n"},
        CalibrationCase{"InvalidOldKeepsFresh", script("1", "30", "1") + "\xff",
                        script("2", "128", "0.5"), script("2", "128", "0.5")},
        CalibrationCase{"InvalidFreshIsReturnedUnchanged", script("1", "30", "1"),
                        script("2", "128", "0.5") + "\xff", script("2", "128", "0.5") + "\xff"}),
    [](const auto& test) { return std::string(test.param.name); });

// With runs of 100,000 characters, the digits overflow int64 and give no version. The blanks
// before '=' still yield 3. For calibration the trailing blanks before ';' match but are not
// copied.
TEST(MappingInstaller, HugeNumbersInADamagedScriptDoNotCrash) {
  const std::string digits(100'000, '7');
  const std::string blanks(100'000, ' ');
  EXPECT_EQ(mappingVersion("Kavren.MAPPING_VERSION = " + digits + ";"), std::nullopt);
  EXPECT_EQ(mappingVersion("Kavren.MAPPING_VERSION" + blanks + "= 3;"), 3);
  EXPECT_EQ(keepingCalibration("Kavren.ticksPerRev = " + digits + blanks + ";",
                               "Kavren.ticksPerRev = 128;"),
            "Kavren.ticksPerRev = " + digits + ";");
}

// The shipped script must carry a positive version and both calibration assignments in the form
// keepingCalibration matches. The kept strings prove the latter, and the version must survive the
// substitution.
TEST(MappingInstaller, ShippedScriptCarriesAVersionAndBothCalibrationLines) {
  const auto folder = mappingSourceFolder();
  for (const auto name : MappingInstaller::files) {
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << folder / name;
  }
  const auto shipped = readFile(folder / "Kavren.script.js");
  ASSERT_TRUE(shipped);
  const auto version = mappingVersion(shipped);
  ASSERT_TRUE(version);
  EXPECT_GT(*version, 0);

  const std::string user = script("1", "24.50", "0.125");
  const std::string kept = keepingCalibration(user, *shipped);
  EXPECT_NE(kept.find("Kavren.ticksPerRev = 24.50;"), std::string::npos);
  EXPECT_NE(kept.find("Kavren.bendScale = 0.125;"), std::string::npos);
  EXPECT_EQ(mappingVersion(kept), version);
}

}  // namespace
}  // namespace kavren
