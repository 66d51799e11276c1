#include "mapping/mapping_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <regex>
#include <system_error>

#include "support/paths.h"
#include "support/unique_fd.h"

namespace kavren::MappingInstaller {
namespace {

namespace fs = std::filesystem;

constexpr const char* kControllersFolder = "controllers";
constexpr std::string_view kScriptFile = files[1];
// Temporary names are unique per process and call; an old leftover only costs a retry.
constexpr int kTemporaryNameAttempts = 32;

struct Candidate {
  const char* relativePath;
  const char* label;
};
constexpr std::array<Candidate, 2> kCandidates{{
    {".var/app/org.mixxx.Mixxx/.mixxx", "Mixxx (Flatpak)"},
    {".mixxx", "Mixxx"},
}};

std::string describe(const fs::path& path, int error) {
  return path.string() + ": " + std::system_category().message(error);
}

std::string folderError(const std::string& label, const std::string& description) {
  return "Couldn't write to " + label + "'s folder (" + description +
         "). Check that this folder belongs to you and is writable, or use “Show mapping "
         "files”.";
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t codePoint = 0;
    std::uint32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, codePoint = lead & 0x1Fu, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, codePoint = lead & 0x0Fu, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, codePoint = lead & 0x07u, smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and numbers past Unicode are not UTF-8.
    if (codePoint < smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// libstdc++ matches by backtracking, one stack frame per character a repetition takes in: a
// long run of digits or blanks in a damaged installed script would overflow the stack. Its
// polynomial (automaton) mode matches the same patterns without that recursion.
#if defined(__GLIBCXX__)
constexpr auto kSyntax = std::regex::ECMAScript | std::regex_constants::__polynomial;
#else
constexpr auto kSyntax = std::regex::ECMAScript;
#endif

std::optional<std::regex> compile(const std::string& pattern) {
  try {
    return std::regex(pattern, kSyntax);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

// Base 10, an optional sign, then digits only; nothing else, not even a line break.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative number fits.
  const std::string signedText = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const char* end = signedText.data() + signedText.size();
  const auto [stop, error] = std::from_chars(signedText.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string_view trimBlanksAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The last piece of `text` split at every '=', empty pieces dropped.
std::string_view afterLastEquals(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const auto equals = text.rfind('=');
  return equals == std::string_view::npos ? text : text.substr(equals + 1);
}

// The calibration pattern only admits digits and one point, so the number is greater than
// 0 exactly when some digit is not 0. Saying it this way needs no float parsing, which
// would depend on the locale and overflow on absurdly long numbers.
bool isPositive(std::string_view number) {
  return number.find_first_of("123456789") != std::string_view::npos;
}

std::optional<std::string> readAll(int fd, int* error) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return bytes;
    if (count < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

// One of our own resource files; following links is fine here.
std::optional<std::string> readResource(const fs::path& path, std::string* failure) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int error = errno;
  std::optional<std::string> bytes;
  if (fd.valid()) bytes = readAll(fd.get(), &error);
  if (!bytes && failure) *failure = describe(path, error);
  return bytes;
}

// A regular file directly inside the controllers folder. A symbolic link, a fifo or anything
// else that is not a plain file counts as no file: nothing is read through a link.
std::optional<std::string> readInstalled(int folder, std::string_view name) {
  UniqueFd fd(
      ::openat(folder, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return readAll(fd.get(), nullptr);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = EIO;  // no progress: give up rather than spin
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::string temporaryName(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  // Leading dot and no ".js"/".xml" ending, so Mixxx never lists it as a mapping.
  return "." + std::string(name) + "." + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

// Written in full to a temporary file beside it, flushed to disk, then renamed over the old
// name. The rename replaces a symbolic link itself, never the file it points to.
std::optional<std::string> writeAtomically(int folder, const fs::path& folderPath,
                                           std::string_view name, std::string_view bytes) {
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd.valid(); ++attempt) {
    temporary = temporaryName(name);
    fd = UniqueFd(::openat(folder, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return describe(folderPath / name, errno);
  }
  if (!fd.valid()) return describe(folderPath / name, EEXIST);

  int error = 0;
  if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) error = errno;
  if (const int closeError = fd.close(); error == 0) error = closeError;
  if (error == 0 && ::renameat(folder, temporary.c_str(), folder, std::string(name).c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return describe(folderPath / name, error);
  }
  // Makes the rename itself durable. The new file is complete and in place either way, so a
  // failure here is not the user's problem to solve.
  ::fsync(folder);
  return std::nullopt;
}

struct FolderResult {
  bool wrote = false;
  std::optional<std::string> failure;  // the description of what went wrong
};

FolderResult installInto(const fs::path& source, const fs::path& settingsFolder) {
  const fs::path controllersPath = settingsFolder / kControllersFolder;
  UniqueFd settings(::open(settingsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!settings.valid()) return {false, describe(settingsFolder, errno)};
  if (::mkdirat(settings.get(), kControllersFolder, 0777) != 0 && errno != EEXIST) {
    return {false, describe(controllersPath, errno)};
  }
  // Opened without following a link, and every later step works relative to this handle,
  // so that swapping in a link halfway cannot redirect a write either.
  UniqueFd controllers(::openat(settings.get(), kControllersFolder,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!controllers.valid()) {
    const int error = errno;
    // Linux answers "Not a directory" for a link opened this way; say what is really there.
    struct stat info{};
    if (::fstatat(settings.get(), kControllersFolder, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      return {false, controllersPath.string() + ": is a symbolic link"};
    }
    return {false, describe(controllersPath, error)};
  }

  const auto resourceVersion = mappingVersion(readResource(source / kScriptFile, nullptr));
  const auto installedVersion = mappingVersion(readInstalled(controllers.get(), kScriptFile));
  if (resourceVersion && installedVersion && *resourceVersion < *installedVersion) return {};

  FolderResult result;
  for (const std::string_view name : files) {
    std::string failure;
    const auto fresh = readResource(source / name, &failure);
    if (!fresh) return {result.wrote, failure};
    const auto existing = readInstalled(controllers.get(), name);
    const std::string content =
        name == kScriptFile && existing ? keepingCalibration(*existing, *fresh) : *fresh;
    if (existing && *existing == content) continue;
    if (auto writeFailure = writeAtomically(controllers.get(), controllersPath, name, content)) {
      return {result.wrote, std::move(writeFailure)};
    }
    result.wrote = true;
  }
  return result;
}

}  // namespace

std::vector<std::pair<fs::path, std::string>> mixxxFolders(const fs::path& home) {
  std::vector<std::pair<fs::path, std::string>> found;
  for (const auto& candidate : kCandidates) {
    fs::path folder = home / candidate.relativePath;
    std::error_code error;
    if (fs::is_directory(folder, error)) found.emplace_back(std::move(folder), candidate.label);
  }
  return found;
}

std::vector<std::pair<fs::path, std::string>> mixxxFolders() {
  return mixxxFolders(homeDir());
}

std::optional<std::int64_t> mappingVersion(const std::optional<std::string>& bytes) {
  if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
  const auto pattern = compile(R"(Kavren\.MAPPING_VERSION\s*=\s*(\d+))");
  if (!pattern) return std::nullopt;
  std::smatch match;
  try {
    if (!std::regex_search(*bytes, match, *pattern)) return std::nullopt;
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
  // What follows the last "=" of the match, not the capture: the two differ when line
  // breaks sit after the "=", which then make the text no number.
  return parseInt64(trimBlanksAndTabs(afterLastEquals(match.str(0))));
}

std::string keepingCalibration(const std::string& old, const std::string& fresh) {
  if (!isValidUtf8(old) || !isValidUtf8(fresh)) return fresh;
  std::string working = fresh;
  for (const std::string_view key : calibrationKeys) {
    const auto pattern =
        compile(R"((Kavren\.)" + std::string(key) + R"(\s*=\s*)([0-9]+(?:\.[0-9]+)?)(\s*;))");
    if (!pattern) continue;
    try {
      std::smatch kept;
      if (!std::regex_search(old, kept, *pattern)) continue;
      const std::string number = kept.str(2);
      if (!isPositive(number)) continue;
      std::smatch target;
      if (!std::regex_search(working, target, *pattern)) continue;
      working.replace(static_cast<std::size_t>(target.position(2)),
                      static_cast<std::size_t>(target.length(2)), number);
    } catch (const std::regex_error&) {
      continue;
    }
  }
  return working;
}

Outcome install(const fs::path& source, const fs::path& home) {
  Outcome outcome;
  try {
    for (const auto& [folder, label] : mixxxFolders(home)) {
      FolderResult result;
      try {
        result = installInto(source, folder);
      } catch (const std::exception& exception) {
        result.failure = exception.what();
      }
      if (result.failure) {
        // Files already written into this folder stay; the folder is in neither list.
        outcome.error = folderError(label, *result.failure);
      } else {
        (result.wrote ? outcome.updated : outcome.current).push_back(label);
      }
    }
  } catch (const std::exception& exception) {
    outcome.error = folderError("Mixxx", exception.what());
  }
  return outcome;
}

Outcome install(const fs::path& source) {
  return install(source, homeDir());
}

}  // namespace kavren::MappingInstaller
