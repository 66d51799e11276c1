#include "tray/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "support/paths.h"

namespace kavren {

namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::string failure(const std::string& what, const std::filesystem::path& path, int error) {
  return "could not " + what + " " + path.string() + ": " + std::strerror(error);
}

// Writes `content` to a temporary file beside `path`, flushes it, then moves it into place, so
// a desktop reading the folder at login never sees half an entry.
std::optional<std::string> writeWhole(const std::filesystem::path& path,
                                      const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failure("create", path.parent_path(), ec.value());
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return failure("write", path, errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return failure("write", path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file 0600; an autostart entry is ordinary configuration.
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failure("write", path, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failure("write", path, error);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path LoginItem::defaultPath() {
  return xdgDir("XDG_CONFIG_HOME", ".config") / "autostart" / "kavren-vuvo.desktop";
}

bool LoginItem::enabled() const {
  std::ifstream in(entry_);
  if (!in) return false;
  bool inMainGroup = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      inMainGroup = text == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    if (trimmed(std::string_view(text).substr(0, equals)) == "Hidden" &&
        trimmed(std::string_view(text).substr(equals + 1)) == "true") {
      return false;
    }
  }
  return true;
}

std::optional<std::string> LoginItem::enable(const std::filesystem::path& program) const {
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kavren Vuvo\n"
      "Comment=Connects the Kavren phone app to Mixxx\n"
      "Exec=" +
      desktopExecValue(program) +
      "\n"
      "Icon=org.kavren.Vuvo\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeWhole(entry_, entry);
}

std::optional<std::string> LoginItem::disable() const {
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return failure("remove", entry_, errno);
  return std::nullopt;
}

std::filesystem::path runningProgram() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // A program replaced by an upgrade while it runs reads as "<path> (deleted)"; the path is
  // still the one to start next time.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  // Without /proc, the name the package installs on the search path.
  if (path.empty()) return "kavren-vuvo";
  // The tray executable is started by kavren-vuvo, beside it in a build folder or from
  // <prefix>/libexec; the login item starts kavren-vuvo itself.
  const std::filesystem::path program(path);
  if (program.filename() == "kavren-vuvo-tray") {
    const auto beside = program.parent_path() / "kavren-vuvo";
    if (std::filesystem::exists(beside, ec)) return beside;
    return (program.parent_path() / ".." / "bin" / "kavren-vuvo").lexically_normal();
  }
  return path;
}

bool isInstalledProgram(const std::filesystem::path& program) {
  // <prefix>/bin or <prefix>/libexec beside <prefix>/share/kavren-vuvo.
  const std::filesystem::path folder = program.parent_path();
  const std::string name = folder.filename().string();
  std::error_code error;
  return (name == "bin" || name == "libexec") &&
         std::filesystem::is_directory(folder.parent_path() / "share" / "kavren-vuvo", error);
}

std::string desktopExecValue(const std::filesystem::path& program) {
  const std::string text = program.string();
  std::string command;
  if (text.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`=%") == std::string::npos) {
    command = text;
  } else {
    // A quoted argument escapes " ` $ \ with a backslash; "%" is the field-code marker.
    command = "\"";
    for (const char c : text) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') command += '\\';
      command += c;
      if (c == '%') command += '%';
    }
    command += "\"";
  }
  // The Exec value is itself a string value, whose reader turns "\\" into "\": every
  // backslash of the command is written twice, and line breaks and tabs take their escapes,
  // so the entry keeps one key per line whatever the path holds.
  std::string value;
  for (const char c : command) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace kavren
