/*
 * Keeps at most one open approval request with its reply, prints the question, and calls that
 * reply once from a typed line or a newer request, or never when the request is withdrawn or
 * answered elsewhere.
 */
#include "app/terminal_approvals.h"

#include <algorithm>
#include <cctype>

namespace kavren {

void TerminalApprovals::ask(const Bridge::ApprovalRequest& request, Bridge::ApprovalReply reply) {
  // Without a terminal the reply is neither stored nor called here; only instructions are printed.
  if (!interactive_) {
    // The code stays on the phone: the user types what it shows, which is the comparison.
    print_("Phone \u201C" + request.name + "\u201D at " + request.host +
           " asks to control Mixxx over Wi-Fi. " +
           (request.code ? "Allow it with \u201Ckavren-vuvo approve CODE\u201D, typing the four digits the phone shows,"
                         : "It shows no code: allow it with \u201Ckavren-vuvo approve --no-code\u201D,") +
           " or refuse it with \u201Ckavren-vuvo deny\u201D.");
    return;
  }
  if (pending_) {
    // Moved out and cleared before the reply runs, so a reply that calls back into this object
    // finds nothing open and cannot be answered twice.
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
  // Copied first, because reset destroys the request that holds the name.
  const std::string name = pending_->request.name;
  pending_.reset();
  print_("The request from \u201C" + name + "\u201D was withdrawn (that phone stopped asking).");
}

void TerminalApprovals::answeredElsewhere(const Bridge::ApprovalRequest& request, bool allowed) {
  // Dropped without calling its reply, since the answer already went through another path.
  if (pending_ && pending_->request.id == request.id) pending_.reset();
  print_((allowed ? "Allowed \u201C" : "Refused \u201C") + request.name + "\u201D (kavren-vuvo " +
         (allowed ? "approve" : "deny") + ").");
}

void TerminalApprovals::answerLine(std::string_view line) {
  if (!pending_) return;
  std::string word(line);
  // Every space is removed, inner ones too, then case is folded: " Yes \n" and "y e s" both become
  // "yes" and allow, while "yess" refuses.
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
