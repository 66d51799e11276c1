// "Copy diagnostics": one text a user can paste into a bug report. It holds the version, the
// status rows as the menu shows them, facts about the system and the end of the log. It never
// holds keys or pairing codes: the rows are taken without a pending request, and every code
// the log mentions is masked.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "wire/menu_model.h"
#include "wire/phrase.h"

namespace kavren {

struct DiagnosticsFacts {
  std::string version;
  std::string date;  // when the text was made
  std::vector<MenuRow> rows;
  std::vector<std::pair<std::string, std::string>> system;  // name, value
  std::vector<std::string> logLines;
};

std::string diagnosticsText(const DiagnosticsFacts& facts);

// The last `count` lines of a file (fewer when it is shorter; none when it cannot be read).
std::vector<std::string> lastLines(const std::filesystem::path& file, std::size_t count);

// A log line with every pairing code in it masked ("code 0427" becomes "code ····").
std::string maskCodes(const std::string& line);

// Whether the ALSA sequencer device exists and may be opened: what a failed MIDI start most
// often comes down to.
SequencerAccess sequencerAccess(const std::string& device = "/dev/snd/seq");

inline constexpr std::size_t kDiagnosticLogLines = 60;

}  // namespace kavren
