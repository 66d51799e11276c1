/*
 * Turns the service's callbacks into terminal lines: snapshots go to a StatusPrinter, and each
 * approval request is printed either as a y/N question or as instructions for the command line.
 * Typed lines answer the one request whose question is shown. asking_ ties asked(), answerLine()
 * and closed() together: it is set only in interactive mode and cleared when that request closes.
 */
#include "service/terminal_front_end.h"

#include <algorithm>
#include <cctype>

namespace kavren {

namespace {

std::string curly(const std::string& name) {
  return "\u201C" + name + "\u201D";
}

}  // namespace

void TerminalFrontEnd::changed(const Service::Snapshot& snapshot) {
  printer_.show(snapshot.status, clock_.now());
}

void TerminalFrontEnd::asked(const ApprovalRequest& request) {
  const std::string lead =
      "Phone " + curly(request.name) + " at " + request.host + " asks to control Mixxx over Wi-Fi.";
  // Non-interactive runs leave asking_ empty, so answerLine() ignores every line.
  if (!interactive_) {
    // The code stays on the phone: the user types what it shows, which is the comparison.
    print_(
        lead + " " +
        (request.code
             ? "Allow it with \u201Ckavren-vuvo approve CODE\u201D, typing the four digits the phone shows,"
             : "It shows no code: allow it with \u201Ckavren-vuvo approve --no-code\u201D,") +
        " or refuse it with \u201Ckavren-vuvo deny\u201D.");
    return;
  }
  asking_ = request.id;
  std::string text = lead;
  if (request.code) {
    text += " Check that the phone shows the same code: " + *request.code + ".";
  } else {
    text +=
        " It uses an older Kavren app: no code can be compared, and its key will travel "
        "unprotected over the network.";
  }
  print_(text);
  print_("Allow? [y/N]");
}

void TerminalFrontEnd::closed(const ApprovalRequest& request, Service::Closed how) {
  // Only the request on screen clears asking_; closing any other request leaves the question
  // answerable.
  if (asking_ == request.id) asking_.reset();
  switch (how) {
    case Service::Closed::allowed:
      print_("Allowed " + curly(request.name) + ".");
      break;
    case Service::Closed::refused:
      print_("Refused " + curly(request.name) + ".");
      break;
    case Service::Closed::withdrawn:
      print_("The request from " + curly(request.name) +
             " was withdrawn (that phone stopped asking).");
      break;
    case Service::Closed::replaced:
      // A replaced request prints nothing.
      break;
  }
}

void TerminalFrontEnd::answerLine(std::string_view line) {
  if (!asking_) return;
  std::string word(line);
  // Whitespace is stripped from anywhere in the line, so " Y e s " compares as "yes".
  std::erase_if(word, [](unsigned char c) { return std::isspace(c); });
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool allow = word == "y" || word == "yes";
  // The code was printed beside the question: the user compared it.
  service_.answer(asking_, allow ? Service::Answer::allow : Service::Answer::deny);
}

}  // namespace kavren
