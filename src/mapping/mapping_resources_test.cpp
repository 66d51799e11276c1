/*
 * Checks that the source tree's copy is returned until the installed folder exists under a
 * temporary prefix, and that the installed folder is returned once it does.
 */
#include "mapping/mapping_resources.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;

TEST(MappingResources, PrefersTheInstalledCopyBesideTheProgram) {
  const testing::TempDir temp("prefix");
  const fs::path& prefix = temp.path();
  // The program file is never created; only its parent path is used.
  const fs::path program = prefix / "bin" / "kavren-vuvo";
  EXPECT_EQ(mappingSourceFolder(program), fs::path(KAVREN_SOURCE_DIR) / "resources" / "mapping");
  fs::create_directories(prefix / "share" / "kavren-vuvo" / "mapping");
  EXPECT_EQ(mappingSourceFolder(program), prefix / "share" / "kavren-vuvo" / "mapping");
}

}  // namespace
}  // namespace kavren
