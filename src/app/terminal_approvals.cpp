#include "app/terminal_approvals.h"

#include <algorithm>
#include <cctype>

namespace kavren {

void TerminalApprovals::ask(const Bridge::ApprovalRequest& request, Bridge::ApprovalReply reply) {
  if (!interactive_) {
    // Said once per asking phone: it asks again at every ping, and nobody can answer here.
    if (request.host != lastUnasked_)
      print_("Phone \u201C" + request.name + "\u201D (" + request.host +
             ") asks to control Mixxx; refused: no terminal to ask on. Run Kavren Vuvo in a "
             "terminal or on the desktop to approve it.");
    lastUnasked_ = request.host;
    reply(ApprovalAnswer::unanswerable);
    return;
  }
  if (pending_) {
    auto replaced = std::move(*pending_);
    pending_.reset();
    replaced.reply(false);
  }
  pending_ = Open{request, std::move(reply)};
  std::string text = "Phone \u201C" + request.name + "\u201D at " + request.host +
                     " asks to control Mixxx over Wi-Fi.";
  if (request.code) {
    text += " Check that the phone shows the same code: " + *request.code + ".";
  } else {
    text += " It uses an older Kavren app: no code can be compared, and its key will travel "
            "unprotected over the network.";
  }
  print_(text);
  print_("Allow? [y/N]");
}

void TerminalApprovals::withdraw(std::int64_t id) {
  if (!pending_ || pending_->request.id != id) return;
  const std::string name = pending_->request.name;
  pending_.reset();
  print_("The request from \u201C" + name + "\u201D was withdrawn (that phone stopped asking).");
}

void TerminalApprovals::answerLine(std::string_view line) {
  if (!pending_) return;
  std::string word(line);
  std::erase_if(word, [](unsigned char c) { return std::isspace(c); });
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool allow = word == "y" || word == "yes";
  auto open = std::move(*pending_);
  pending_.reset();
  print_(allow ? "Allowed \u201C" + open.request.name + "\u201D."
               : "Refused \u201C" + open.request.name + "\u201D.");
  open.reply(allow);
}

}  // namespace kavren
