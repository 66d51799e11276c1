/*
 * Drives ApprovalPrompt with a fake alert builder and a recording sender, so the rules on which
 * request an alert answers and when an answered request comes back are checked without a display.
 * Each window's record outlives its alert: after the prompt destroys an alert, a test still reads
 * whether it is on screen and can click its buttons late.
 */
#include "tray/approval_prompt.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kavren {
namespace {

// Alerts as the prompt builds them: how many were built, which are on screen, and a way to
// click their buttons.
struct FakeAlerts {
  // Shared between the alert and the built list, it keeps the callback the prompt passed, so a
  // test can click a window the prompt has already closed.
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
    // Destroying the alert is how the prompt takes a window off screen, and this records it.
    ~Alert() override { window_->onScreen = false; }
    void bringToFront() override { ++window_->broughtToFront; }

   private:
    std::shared_ptr<Window> window_;
  };

  ApprovalPrompt::BuildAlert builder() {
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

// A request from one fixed phone; only the id and the optional pairing code vary.
ApprovalRequest request(std::int64_t id, std::optional<std::string> code = std::nullopt) {
  return {id, "Ana's Pixel", "192.168.1.20", std::move(code)};
}

struct PromptFixture {
  FakeAlerts alerts;
  // Each answer sent to the service: (id, allow).
  std::vector<std::pair<std::int64_t, bool>> sent;
  // Declared last, so it is built after the fake builder and the list its sender writes into, and
  // destroyed before them.
  ApprovalPrompt prompt{alerts.builder(),
                        [this](std::int64_t id, bool allow) { sent.emplace_back(id, allow); }};
};

TEST(ApprovalPrompt, AnAlertAnswersOnlyItsOwnRequest) {
  PromptFixture f;
  f.prompt.show(request(1, "0427"));
  f.prompt.review();
  // A second review() reuses the open alert, so one alert is built and raised twice.
  f.prompt.review();
  ASSERT_EQ(f.alerts.built.size(), 1u);
  EXPECT_EQ(f.alerts.built[0]->broughtToFront, 2);

  // The service replaced it: the old alert goes, and its late click answers nothing.
  f.prompt.show(request(2, "1234"));
  EXPECT_EQ(f.alerts.onScreen(), 0);
  // The late click's callback compares its captured id 1 with the pending id 2 and does nothing.
  f.alerts.built[0]->answer(true);
  EXPECT_TRUE(f.sent.empty());

  f.prompt.review();
  // The click answers request 2 once and closes its alert, which leaves none on screen.
  f.alerts.built[1]->answer(true);
  EXPECT_EQ(f.sent, (std::vector<std::pair<std::int64_t, bool>>{{2, true}}));
  EXPECT_EQ(f.alerts.onScreen(), 0);
}

TEST(ApprovalPrompt, AnAnsweredRequestStaysAwayUntilTheServiceMovesOn) {
  PromptFixture f;
  f.prompt.show(request(1));
  f.prompt.deny();
  // The second deny finds nothing pending, so only one answer reaches the service.
  f.prompt.deny();
  EXPECT_EQ(f.sent, (std::vector<std::pair<std::int64_t, bool>>{{1, false}}));
  // A snapshot from before the answer reached the service.
  f.prompt.show(request(1));
  EXPECT_FALSE(f.prompt.pendingRequest());
  // A snapshot with no request clears the remembered answer, so request 3 is shown after it.
  f.prompt.show(std::nullopt);
  f.prompt.show(request(3));
  ASSERT_TRUE(f.prompt.pendingRequest());
  EXPECT_EQ(f.prompt.pendingRequest()->id, 3);
  // Withdrawn by the service while its alert is open.
  f.prompt.review();
  // Withdrawing the request closes the alert that review() opened.
  f.prompt.show(std::nullopt);
  EXPECT_EQ(f.alerts.onScreen(), 0);
  EXPECT_FALSE(f.prompt.pendingRequest());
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

  const ApprovalAlertText coded = approvalAlertText(request(1, "0427"));
  EXPECT_EQ(coded.codeLead.english(), "Check that the phone shows the same code:");
  EXPECT_EQ(coded.code, "0427");
  EXPECT_EQ(coded.informative.english(),
            "A phone running Kavren at 192.168.1.20 wants to connect over Wi-Fi. Allow it only if "
            "it's yours and the codes match: it will be able to play, stop and mix in Mixxx. "
            "Kavren Vuvo remembers it from now on.");

  // Other phones asking are counted, never shown together.
  EXPECT_TRUE(coded.moreWaiting.empty());
  // A count of 1 takes the singular sentence; 12 takes the plural one, with the number written in
  // digits.
  EXPECT_EQ(approvalAlertText(request(1, "0427"), 1).moreWaiting.english(),
            "1 more phone is asking to connect; it is shown after this one.");
  EXPECT_EQ(approvalAlertText(request(1, "0427"), 12).moreWaiting.english(),
            "12 more phones are asking to connect; each is shown in turn after this one.");
}

}  // namespace
}  // namespace kavren
