/*
 * Drives ApprovalPrompt through fake alerts and recorded replies and checks its rules: a reply is
 * called at most once, a replaced request is refused, a withdrawn one is never answered, a stale
 * alert click changes nothing, the hooks refuse once the prompt is gone, and only the user's
 * answers are reported. The last test runs the real bridge through the hooks. FakeAlerts keeps
 * each window's state apart from the alert object, so a test can still click a window the prompt
 * has destroyed.
 */
#include "app/approval_prompt.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fakes/bridge_harness.h"
#include "fakes/test_phone.h"

namespace kavren {
namespace {

// Alerts as the prompt builds them: how many were built, which are on screen, and a way to
// click their buttons.
struct FakeAlerts {
  // Shared between the Alert and built, so the window's state and its answer function survive the
  // Alert's destruction and late clicks can be simulated.
  struct Window {
    ApprovalAlertText text;
    std::function<void(bool)> answer;
    bool onScreen = true;
    int broughtToFront = 0;
  };
  std::vector<std::shared_ptr<Window>> built;

  class Alert : public ApprovalAlert {
   public:
    explicit Alert(std::shared_ptr<Window> window) : window_(std::move(window)) {}
    // Destruction is how a test sees the prompt close an alert.
    ~Alert() override { window_->onScreen = false; }
    void bringToFront() override { ++window_->broughtToFront; }

   private:
    std::shared_ptr<Window> window_;
  };

  ApprovalPrompt::BuildAlert builder() {
    // Captures this: alerts is declared before prompt in PromptFixture, so it is destroyed after
    // the prompt.
    return [this](const ApprovalAlertText& text, std::function<void(bool)> answer) {
      auto window = std::make_shared<Window>(Window{text, std::move(answer)});
      built.push_back(window);
      return std::make_unique<Alert>(window);
    };
  }
  int onScreen() const {
    int n = 0;
    for (const auto& window : built) n += window->onScreen ? 1 : 0;
    return n;
  }
};

// Every reply the prompt was given, by request id, with each call it received.
struct Replies {
  std::map<std::int64_t, std::vector<bool>> calls;
  Bridge::ApprovalReply forRequest(std::int64_t id) {
    // The id is entered with no calls yet; the returned reply captures this, so Replies must
    // outlive every reply it hands out.
    calls[id];
    return [this, id](bool allow) { calls[id].push_back(allow); };
  }
};

// Every request shares one name and host; only the id and the code vary.
Bridge::ApprovalRequest request(std::int64_t id, std::optional<std::string> code = std::nullopt) {
  return {id, "Ana's Pixel", "192.168.1.20", std::move(code)};
}

struct PromptFixture {
  FakeAlerts alerts;
  Replies replies;
  int refreshes = 0;
  std::shared_ptr<ApprovalPrompt> prompt =
      std::make_shared<ApprovalPrompt>(alerts.builder(), [this] { ++refreshes; });

  void ask(std::int64_t id, std::optional<std::string> code = std::nullopt) {
    prompt->ask(request(id, std::move(code)), replies.forRequest(id));
  }
};

TEST(ApprovalPrompt, ANewerRequestRefusesTheWaitingOneAndClosesItsAlert) {
  PromptFixture f;
  f.ask(1);
  f.prompt->review();
  ASSERT_EQ(f.alerts.onScreen(), 1);

  // Replacing request 1 calls its reply with false and destroys the window built for it.
  f.ask(2);
  EXPECT_EQ(f.replies.calls[1], std::vector<bool>{false});
  EXPECT_TRUE(f.replies.calls[2].empty());
  EXPECT_EQ(f.alerts.onScreen(), 0);
  ASSERT_TRUE(f.prompt->pendingRequest());
  EXPECT_EQ(f.prompt->pendingRequest()->id, 2);
  // A late click on the old request's alert answers neither the old request again nor the
  // new one in its place.
  f.alerts.built[0]->answer(true);
  // The late click carries the captured id 1 while request 2 is pending, so the prompt drops it.
  EXPECT_EQ(f.replies.calls[1], std::vector<bool>{false});
  EXPECT_TRUE(f.replies.calls[2].empty());
  EXPECT_TRUE(f.prompt->pendingRequest());
}

TEST(ApprovalPrompt, AWithdrawnRequestIsNeverAnswered) {
  PromptFixture f;
  f.ask(1);
  f.prompt->review();
  const int before = f.refreshes;

  f.prompt->withdraw(7);  // someone else's id
  EXPECT_TRUE(f.prompt->pendingRequest());
  EXPECT_EQ(f.alerts.onScreen(), 1);

  // The matching id clears the request and closes its alert without calling reply 1.
  f.prompt->withdraw(1);
  EXPECT_FALSE(f.prompt->pendingRequest());
  EXPECT_EQ(f.alerts.onScreen(), 0);
  EXPECT_GT(f.refreshes, before);

  // Nothing the user does afterwards reaches the withdrawn request's reply.
  f.alerts.built[0]->answer(true);
  // allow and deny find nothing pending, and the stale click fails its id check, so reply 1 stays
  // empty.
  f.prompt->allow();
  f.prompt->deny();
  EXPECT_TRUE(f.replies.calls[1].empty());
}

TEST(ApprovalPrompt, DontAllowFromTheMenuAnswersOnceWithoutAnAlert) {
  PromptFixture f;
  f.ask(1);
  f.prompt->deny();
  // The first deny answered without any alert; this one finds nothing pending and only closes an
  // alert that does not exist.
  f.prompt->deny();
  EXPECT_EQ(f.replies.calls[1], std::vector<bool>{false});
  EXPECT_TRUE(f.alerts.built.empty());
  EXPECT_FALSE(f.prompt->pendingRequest());
}

TEST(ApprovalPrompt, ReviewingTwiceBuildsOneAlertAndAllowAnswersThroughIt) {
  PromptFixture f;
  f.prompt->review();  // nothing pending: no alert
  EXPECT_TRUE(f.alerts.built.empty());

  f.ask(1, "0427");
  f.prompt->review();
  f.prompt->review();
  ASSERT_EQ(f.alerts.built.size(), 1u);
  // Each review brings the one window forward: two calls give a count of 2.
  EXPECT_EQ(f.alerts.built[0]->broughtToFront, 2);

  f.alerts.built[0]->answer(true);
  EXPECT_EQ(f.replies.calls[1], std::vector<bool>{true});
  EXPECT_EQ(f.alerts.onScreen(), 0);
  EXPECT_FALSE(f.prompt->pendingRequest());
  // A second click on the same window finds no pending request and is dropped.
  f.alerts.built[0]->answer(false);
  EXPECT_EQ(f.replies.calls[1], std::vector<bool>{true});
}

TEST(ApprovalPrompt, HooksRefuseAtOnceOnceThePromptIsGone) {
  auto f = std::make_unique<PromptFixture>();
  auto ask = askHook(f->prompt);
  auto withdraw = withdrawHook(f->prompt);
  Replies replies;
  // Destroys the only owner of the prompt; the hooks hold it weakly, so ask refuses at once with
  // false and withdraw does nothing.
  f.reset();
  ask(request(3), replies.forRequest(3));
  withdraw(3);
  EXPECT_EQ(replies.calls[3], std::vector<bool>{false});
}

TEST(ApprovalPrompt, AlertTextsWithAndWithoutCode) {
  const ApprovalAlertText plain = approvalAlertText(request(1));
  EXPECT_EQ(plain.message.english(), "Allow \u201CAna's Pixel\u201D to control Mixxx?");
  EXPECT_TRUE(plain.codeLead.empty());
  EXPECT_EQ(plain.code, "");
  EXPECT_EQ(plain.informative.english(),
            "A phone running an older Kavren app at 192.168.1.20 wants to connect over Wi-Fi. No "
            "code can be compared, and its key will travel unprotected over the network. Allow it "
            "only if it's yours: it will be able to play, stop and mix in Mixxx. Kavren Vuvo "
            "remembers it from now on.");

  // A code switches to the compare-codes wording and fills both code fields.
  const ApprovalAlertText coded = approvalAlertText(request(1, "0427"));
  EXPECT_EQ(coded.codeLead.english(), "Check that the phone shows the same code:");
  EXPECT_EQ(coded.code, "0427");
  EXPECT_EQ(coded.informative.english(),
            "A phone running Kavren at 192.168.1.20 wants to connect over Wi-Fi. Allow it only if "
            "it's yours and the codes match: it will be able to play, stop and mix in Mixxx. "
            "Kavren Vuvo remembers it from now on.");
}

TEST(ApprovalPrompt, OnlyTheUsersAnswerIsReportedAfterTheReply) {
  PromptFixture f;
  std::vector<std::pair<std::string, bool>> answered;
  f.prompt->onAnswered([&](const Bridge::ApprovalRequest& r, bool allow) {
    // The bridge has its reply by the time the shell is told.
    EXPECT_FALSE(f.replies.calls[r.id].empty());
    answered.emplace_back(r.name, allow);
  });
  f.ask(1);
  f.ask(2);        // replaces 1: not an answer by the user
  f.prompt->withdraw(2);
  f.ask(3);
  f.prompt->allow();
  f.ask(4);
  f.prompt->deny();
  // Request 1 is replaced and request 2 withdrawn, and neither is reported; request 3 allowed and
  // request 4 denied give the two reports, in that order.
  EXPECT_EQ(answered, (std::vector<std::pair<std::string, bool>>{{"Ana's Pixel", true}, {"Ana's Pixel", false}}));
}

// The whole loop with the real bridge: its request reaches the prompt through the hook, and the
// user's "Don't Allow" from the menu comes back as the bridge's denial.
TEST(ApprovalPrompt, TheBridgesRequestIsDeniedFromTheMenu) {
  testing::BridgeHarness h;
  FakeAlerts alerts;
  auto prompt = std::make_shared<ApprovalPrompt>(alerts.builder(), [] {});
  h.bridge->askApproval = askHook(prompt);
  h.bridge->withdrawApproval = withdrawHook(prompt);

  h.bridge->start();
  h.time.runReady();
  h.network.send(testing::ipv4("192.168.1.20", 53012),
                 testing::phone::legacyPing(testing::phone::kEcho, "Ana's Pixel"));
  h.time.runReady();
  // By now the bridge's askApproval hook has handed the phone's request to the prompt.
  ASSERT_TRUE(prompt->pendingRequest());
  EXPECT_EQ(prompt->pendingRequest()->name, "Ana's Pixel");
  EXPECT_EQ(prompt->pendingRequest()->host, "192.168.1.20");

  // deny calls the bridge's reply with false, and the bridge logs the denial once its ready work
  // runs.
  prompt->deny();
  h.time.runReady();
  EXPECT_NE(h.logText().find("Wi-Fi: \"Ana's Pixel\" denied (no new prompt for 60 s)"), std::string::npos)
      << h.logText();
}

}  // namespace
}  // namespace kavren
