// "Open at login": the XDG autostart entry $XDG_CONFIG_HOME/autostart/kavren-vuvo.desktop that
// desktops read at login. The entry counts as enabled when the file exists and does not say
// Hidden=true (how desktops' own settings switch an entry off). It only ever writes or removes
// that one file, and writes it whole or not at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavren {

class LoginItem {
 public:
  explicit LoginItem(std::filesystem::path entry = defaultPath()) : entry_(std::move(entry)) {}

  // $XDG_CONFIG_HOME/autostart/kavren-vuvo.desktop, with ~/.config as the default.
  static std::filesystem::path defaultPath();

  bool enabled() const;
  // Writes the entry so that `program` starts at login, replacing whatever is there.
  // Returns the reason on failure.
  std::optional<std::string> enable(const std::filesystem::path& program) const;
  // Removes the entry; a missing entry is not a failure.
  std::optional<std::string> disable() const;

  const std::filesystem::path& path() const { return entry_; }

 private:
  std::filesystem::path entry_;
};

// The program to start at login: the running executable, as /proc reports it (the installed
// path when it runs from the package), else plain "kavren-vuvo".
std::filesystem::path runningProgram();

// Whether `program` is an installed program (<prefix>/bin or libexec beside
// <prefix>/share/kavren-vuvo, the same test that finds the installed mapping) rather than a copy in
// a build folder: only an installed program belongs in the desktop's login items by default.
bool isInstalledProgram(const std::filesystem::path& program);

// `program` as the Exec value of a desktop entry: quoted when it holds characters the format
// reserves, with the escapes both the command line and the string value need.
std::string desktopExecValue(const std::filesystem::path& program);

}  // namespace kavren
