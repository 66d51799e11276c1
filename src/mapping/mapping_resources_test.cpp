#include "mapping/mapping_resources.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace kavren {
namespace {

namespace fs = std::filesystem;

TEST(MappingResources, PrefersTheInstalledCopyBesideTheProgram) {
  std::string pattern = (fs::temp_directory_path() / "kavren-prefix-XXXXXX").string();
  const fs::path prefix = ::mkdtemp(pattern.data());
  const fs::path program = prefix / "bin" / "kavren-vuvo";
  EXPECT_EQ(mappingSourceFolder(program), fs::path(KAVREN_SOURCE_DIR) / "resources" / "mapping");
  fs::create_directories(prefix / "share" / "kavren-vuvo" / "mapping");
  EXPECT_EQ(mappingSourceFolder(program), prefix / "share" / "kavren-vuvo" / "mapping");
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace kavren
