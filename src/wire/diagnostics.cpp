/*
 * Builds the diagnostics text from facts gathered elsewhere. It also supplies the helpers that
 * gather the log tail, mask the pairing codes in it and probe the sequencer device.
 * diagnosticsText masks each log line itself, so callers can pass the raw lines from lastLines.
 */
#include "wire/diagnostics.h"

#include <unistd.h>

#include <deque>
#include <fstream>
#include <regex>

namespace kavren {

std::string diagnosticsText(const DiagnosticsFacts& facts) {
  std::string text =
      "Kavren Vuvo " + facts.version + " \u2014 diagnostics of " + facts.date + "\n\n";
  text += "Status:\n";
  for (const MenuRow& row : facts.rows) {
    // Only text and hint rows count as status; command rows are left out.
    if (row.kind == MenuRow::Kind::text || row.kind == MenuRow::Kind::hint)
      text += "  " + row.title + "\n";
  }
  text += "\nSystem:\n";
  for (const auto& [name, value] : facts.system) text += "  " + name + ": " + value + "\n";
  text += "\nLog (last " + std::to_string(facts.logLines.size()) + " lines):\n";
  for (const std::string& line : facts.logLines) text += "  " + maskCodes(line) + "\n";
  return text;
}

std::vector<std::string> lastLines(const std::filesystem::path& file, std::size_t count) {
  std::ifstream in(file);
  std::deque<std::string> kept;
  std::string line;
  while (std::getline(in, line)) {
    kept.push_back(std::move(line));
    // The deque keeps at most count lines; with count 0 each line is dropped at once. A file that
    // cannot be opened fails the first getline and gives none.
    if (kept.size() > count) kept.pop_front();
  }
  return {kept.begin(), kept.end()};
}

std::string maskCodes(const std::string& line) {
  static const std::regex code("(code )[0-9]+");
  // Any run of digits after lowercase "code " becomes four dots, so "code 12345" also gives "code
  // ····".
  return std::regex_replace(line, code, "$1\u00B7\u00B7\u00B7\u00B7");
}

SequencerAccess sequencerAccess(const std::string& device) {
  // Existence is checked first, so a missing device is never reported as denied.
  if (::access(device.c_str(), F_OK) != 0) return SequencerAccess::missing;
  if (::access(device.c_str(), R_OK | W_OK) != 0) return SequencerAccess::denied;
  return SequencerAccess::usable;
}

}  // namespace kavren
