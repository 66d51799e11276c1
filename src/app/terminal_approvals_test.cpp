/*
 * Drives TerminalApprovals with a recording print function and fake replies whose calls are
 * collected as (id, allowed) pairs, checking which replies run, with what answer, and what text is
 * printed.
 */
#include "app/terminal_approvals.h"

#include <gtest/gtest.h>

#include "fakes/approval_replies.h"

namespace kavren {
namespace {

using testing::Replies;
using testing::request;

TEST(TerminalApprovals, EveryReplyIsCalledAtMostOnceAndWithdrawnRequestsNever) {
  Replies replies;
  std::vector<std::string> printed;
  TerminalApprovals approvals(true, [&](std::string_view line) { printed.emplace_back(line); });

  approvals.ask(request(1, "0042"), replies.replyFor(1));
  EXPECT_NE(printed.at(0).find("0042"), std::string::npos);
  EXPECT_EQ(printed.at(1), "Allow? [y/N]");
  // A newer request replaces the open one, which is refused.
  approvals.ask(request(2), replies.replyFor(2));
  approvals.withdraw(1);  // not the open one: ignored
  // Allows request 2 after trimming and case folding, recording {2, true}; request 1 was already
  // refused by the ask of request 2.
  approvals.answerLine(" Yes \n");
  approvals.answerLine("y");  // nothing open any more
  approvals.ask(request(3), replies.replyFor(3));
  // Withdrawing the open request 3 leaves nothing open, so the next "y" calls no reply.
  approvals.withdraw(3);
  approvals.answerLine("y");

  // Request 3 never appears, because a withdrawn request is never answered.
  const std::vector<std::pair<std::int64_t, bool>> expected = {{1, false}, {2, true}};
  EXPECT_EQ(replies.calls, expected);
  EXPECT_FALSE(approvals.pending());
  EXPECT_NE(printed.back().find("withdrawn"), std::string::npos);
}

TEST(TerminalApprovals, AnythingButYesRefuses) {
  // The empty line, and "yess", which is not an exact match, refuse like any other word.
  for (const char* line : {"", "n", "no", "yess", "allow"}) {
    Replies replies;
    TerminalApprovals approvals(true, [](std::string_view) {});
    approvals.ask(request(7), replies.replyFor(7));
    approvals.answerLine(line);
    ASSERT_EQ(replies.calls.size(), 1u) << line;
    EXPECT_FALSE(replies.calls[0].second) << line;
  }
}

TEST(TerminalApprovals, WithoutATerminalRequestsWaitForTheCommandAndTheCodeStaysOnThePhone) {
  Replies replies;
  std::vector<std::string> printed;
  TerminalApprovals approvals(false, [&](std::string_view line) { printed.emplace_back(line); });
  approvals.ask(request(4, "0042"), replies.replyFor(4));
  // Ignored, because without a terminal nothing is kept open to answer.
  approvals.answerLine("y");
  EXPECT_TRUE(replies.calls.empty());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find("kavren-vuvo approve CODE"), std::string::npos) << printed[0];
  // The text must not contain the code, since the user has to type the one the phone shows.
  EXPECT_EQ(printed[0].find("0042"), std::string::npos) << printed[0];
  approvals.ask(request(5), replies.replyFor(5));
  EXPECT_NE(printed.back().find("approve --no-code"), std::string::npos) << printed.back();
}

TEST(TerminalApprovals, ARequestWithoutCodeSaysTheAppIsOlderAndTheKeyUnprotected) {
  std::vector<std::string> printed;
  TerminalApprovals approvals(true, [&](std::string_view line) { printed.emplace_back(line); });
  approvals.ask(request(1), [](bool) {});
  EXPECT_NE(printed.at(0).find("older Kavren app: no code can be compared, and its key will "
                               "travel unprotected"),
            std::string::npos);
}

}  // namespace
}  // namespace kavren
