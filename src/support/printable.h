// Text from outside this program (a sequencer client's name, the process holding a port, a
// path, a line of an old log) made safe for a terminal where it is written: every control
// character (C0 but the tab, DEL, C1) and every byte that is not well-formed UTF-8 becomes
// U+FFFD, and a tab a blank. So no other program's name can move the cursor, retitle or clear
// the terminal, or forge a line of the log.
#pragma once

#include <string>
#include <string_view>

namespace kavren {

std::string printable(std::string_view text);

// The same for a stream cut into pieces: feed() returns what can be written now, holding back
// the start of a character cut at the end of the piece. Newlines pass (the text is many lines).
class PrintableStream {
 public:
  std::string feed(std::string_view piece);

 private:
  std::string pending_;
};

}  // namespace kavren
