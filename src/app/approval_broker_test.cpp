#include "app/approval_broker.h"

#include <gtest/gtest.h>

#include "fakes/approval_replies.h"

namespace kavren {
namespace {

using testing::Replies;
using testing::request;

// One answerer standing in for the tray's alert: it keeps the reply it was given and records
// what it was told.
struct Alert {
  Bridge::ApprovalReply reply;
  std::vector<std::string> events;
  ApprovalBroker::Answerer answerer() {
    return {.ask = [this](const Bridge::ApprovalRequest& r, Bridge::ApprovalReply given) {
              events.push_back("ask " + std::to_string(r.id));
              reply = std::move(given);
            },
            .withdraw = [this](std::int64_t id) { events.push_back("withdraw " + std::to_string(id)); },
            .answered = nullptr,
            .canAnswer = true};
  }
};

TEST(ApprovalBroker, TheSocketsCodeDecidesAndTheAlertIsWithdrawn) {
  using Outcome = ApprovalBroker::Outcome;
  struct Case {
    std::optional<std::string> shown;  // the code on the phone
    std::optional<std::string> typed;  // nothing: --no-code
    Outcome outcome;
    std::vector<std::pair<std::int64_t, bool>> replies;
  };
  const Case cases[] = {
      {"0042", "0042", Outcome::allowed, {{1, true}}},
      {"0042", "0043", Outcome::wrongCode, {{1, false}}},
      {"0042", std::nullopt, Outcome::codeNeeded, {}},
      {std::nullopt, "0042", Outcome::noCodeToCheck, {}},
      {std::nullopt, std::nullopt, Outcome::allowed, {{1, true}}},
  };
  for (const Case& c : cases) {
    Replies replies;
    Alert alert;
    ApprovalBroker broker;
    broker.addAnswerer(alert.answerer());
    broker.ask(request(1, c.shown), replies.replyFor(1));
    EXPECT_EQ(broker.approve(c.typed), c.outcome);
    EXPECT_EQ(replies.calls, c.replies);
    const bool settled = !c.replies.empty();
    EXPECT_EQ(broker.pending().has_value(), !settled);
    EXPECT_EQ(alert.events.back(), settled ? "withdraw 1" : "ask 1");
    // The alert's late answer changes nothing.
    alert.reply(true);
    EXPECT_EQ(replies.calls.size(), c.replies.size() + (settled ? 0 : 1));
  }
}

TEST(ApprovalBroker, FirstAnswerWinsAndEveryReplyIsCalledAtMostOnce) {
  Replies replies;
  Alert alert;
  ApprovalBroker broker;
  broker.setSocketListening(true);
  broker.addAnswerer(alert.answerer());

  broker.ask(request(1), replies.replyFor(1));
  auto firstReply = alert.reply;
  // A newer request replaces the open one, which is refused and withdrawn from the alert.
  broker.ask(request(2, "1234"), replies.replyFor(2));
  firstReply(true);  // too late: ignored
  alert.reply(true);
  EXPECT_EQ(broker.deny(), ApprovalBroker::Outcome::noRequest);
  // The bridge withdraws a request: nobody answers it.
  broker.ask(request(3), replies.replyFor(3));
  broker.withdraw(3);
  EXPECT_EQ(broker.approve(std::nullopt), ApprovalBroker::Outcome::noRequest);

  const std::vector<std::pair<std::int64_t, bool>> expected = {{1, false}, {2, true}};
  EXPECT_EQ(replies.calls, expected);
  const std::vector<std::string> events = {"ask 1", "withdraw 1", "ask 2", "ask 3", "withdraw 3"};
  EXPECT_EQ(alert.events, events);
}

// Nobody refused: the bridge must learn that nobody could be asked, so that it does not lock the
// phone out; and a phone asking at every ping is told about once, not at every ping.
TEST(ApprovalBroker, ARequestNobodyCanAnswerIsUnanswerableAndToldOncePerPhone) {
  Replies replies;
  std::vector<ApprovalAnswer> unanswered;
  std::vector<std::string> told;
  ApprovalBroker broker([&](const Bridge::ApprovalRequest& r) { told.push_back(r.name); });
  // A terminal-less run's notice tells, but cannot answer.
  std::vector<std::int64_t> noticed;
  broker.addAnswerer({.ask = [&](const Bridge::ApprovalRequest& r, Bridge::ApprovalReply) { noticed.push_back(r.id); },
                      .withdraw = nullptr,
                      .answered = nullptr,
                      .canAnswer = false});
  for (std::int64_t id = 1; id <= 3; ++id)
    broker.ask(request(id), [&](ApprovalAnswer a) { unanswered.push_back(a); });
  EXPECT_TRUE(noticed.empty());
  EXPECT_EQ(unanswered, std::vector<ApprovalAnswer>(3, ApprovalAnswer::unanswerable));
  EXPECT_EQ(told, std::vector<std::string>{"Ana's phone"});
  // With the control socket listening, the request waits for `kavren-vuvo approve`.
  broker.setSocketListening(true);
  broker.ask(request(4), replies.replyFor(4));
  EXPECT_TRUE(broker.pending());
  EXPECT_EQ(broker.deny(), ApprovalBroker::Outcome::refused);
  const std::vector<std::pair<std::int64_t, bool>> expected = {{4, false}};
  EXPECT_EQ(replies.calls, expected);
}

}  // namespace
}  // namespace kavren
