/*
 * Finds the folder holding the shipped mapping files: share/kavren-vuvo/mapping one level above
 * the program's folder when that folder exists, otherwise resources/mapping under
 * KAVREN_SOURCE_DIR.
 */
#include "mapping/mapping_resources.h"

#include <system_error>

namespace kavren {

std::filesystem::path mappingSourceFolder(const std::filesystem::path& executable) {
  const auto installed =
      (executable.parent_path() / ".." / "share" / "kavren-vuvo" / "mapping").lexically_normal();
  std::error_code error;
  // The empty check stops a missing program path from becoming a path relative to the working
  // folder. A failed directory check sets error instead of throwing, and falls back as well.
  if (!executable.empty() && std::filesystem::is_directory(installed, error)) return installed;
  return std::filesystem::path(KAVREN_SOURCE_DIR) / "resources" / "mapping";
}

std::filesystem::path mappingSourceFolder() {
  std::error_code error;
  // Empty when /proc is missing, which leaves the source tree's copy.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return mappingSourceFolder(executable);
}

}  // namespace kavren
