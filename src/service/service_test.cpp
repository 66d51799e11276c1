/*
 * Drives Service in virtual time over fake MIDI, network, stores, a recording front end, a fake
 * notifier and a fake sound-device watch. The tests cover how approval requests wait, are shown
 * one at a time and are answered once, how typed codes pick or refuse a request, how a failed MIDI
 * start waits for devices and resumes from its failed step, and how quit saves counters.
 * ServiceFixture wires every fake into Service::Parts. Each test builds its own fixture, so
 * nothing carries across tests. Tasks on the fake queues run only when a test calls runReady or
 * advance.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/approval_replies.h"
#include "fakes/fake_midi_system.h"
#include "fakes/fake_network.h"
#include "fakes/memory_stores.h"
#include "fakes/test_phone.h"
#include "fakes/virtual_time.h"
#include "service/terminal_front_end.h"

namespace kavren {
namespace {

using testing::Replies;
using testing::request;

// What a front end was told, one line an event, in order.
struct RecordingFrontEnd final : Service::FrontEnd {
  // Returned by asksWhere. An empty string makes a front end that shows requests but cannot answer
  // them.
  std::string where;
  std::vector<std::string> told;
  // The latest snapshot passed to changed; empty until the first one.
  std::optional<Service::Snapshot> last;
  // Counts show() calls.
  int shows = 0;

  explicit RecordingFrontEnd(std::string asks = "in the tray menu") : where(std::move(asks)) {}
  void changed(const Service::Snapshot& snapshot) override { last = snapshot; }
  void asked(const ApprovalRequest& r) override { told.push_back("asked " + std::to_string(r.id)); }
  void closed(const ApprovalRequest& r, Service::Closed how) override {
    // Indexed by the Closed value cast to int, so the names must follow the enumerators' order.
    static const char* names[] = {"allowed", "refused", "withdrawn", "replaced"};
    told.push_back(std::string(names[static_cast<int>(how)]) + " " + std::to_string(r.id));
  }
  // Counts the call and reports that a window came up.
  bool show() override { return ++shows, true; }
  std::string asksWhere() const override { return where; }
};

// Records each call as text. With serverThere false, showRequest reports that no notification
// server took the request.
struct FakeNotifier final : Service::Notifier {
  std::vector<std::string> calls;
  bool serverThere = true;
  bool showRequest(const ApprovalRequest& r) override {
    calls.push_back("show " + std::to_string(r.id));
    return serverThere;
  }
  void closeRequest() override { calls.push_back("close"); }
  void showApproved(const std::string& name) override { calls.push_back("approved " + name); }
};

// The sound devices as a test changes them: a change is what the watch would report.
struct FakeSoundDevices final : SoundDeviceWatch {
  // The callback the service handed to start; calling it plays a device change. stop clears it, so
  // watching() turns false once the service stops watching.
  std::function<void()> changed;
  // Lets a test see that the watch was begun only once.
  int starts = 0;
  bool start(std::function<void()> onChange) override {
    ++starts;
    changed = std::move(onChange);
    return true;
  }
  void stop() override { changed = nullptr; }
  bool watching() const { return static_cast<bool>(changed); }
};

// Builds a Service over the fakes. withNotifier hands it the FakeNotifier (otherwise null), and
// controlSocket says whether `kavren-vuvo approve` can reach it.
struct ServiceFixture {
  testing::VirtualTime time;
  // One virtual-time queue per name; nothing on them runs until time is run or advanced.
  std::unique_ptr<Queue> mainQueue = time.makeQueue("main");
  std::unique_ptr<Queue> wifiQueue = time.makeQueue("kavren.wifi");
  std::unique_ptr<Queue> mappingQueue = time.makeQueue("kavren.mapping-install");
  testing::FakeMidiSystem midi;
  testing::FakeNetwork network{*wifiQueue};
  testing::MemorySettings settings;
  testing::MemorySecretStore secrets;
  testing::MemoryCounterFloors counters;
  std::vector<std::string> lines;
  FakeNotifier notifier;
  FakeSoundDevices devices;
  // Read by the sequencer lambda at each call, so a test can change it between retries.
  SequencerAccess sequencer = SequencerAccess::usable;
  int quits = 0;
  std::unique_ptr<Service> service;

  explicit ServiceFixture(bool withNotifier = false, bool controlSocket = true) {
    // The mapping installation always reports success for Mixxx here, so no test sees it fail.
    service = std::make_unique<Service>(Service::Parts{
        .platform = {time, *mainQueue, *wifiQueue, midi, network, settings, secrets, counters},
        .mappingQueue = *mappingQueue,
        .installMapping = [] { return MappingInstaller::Outcome{{"Mixxx"}, {}, std::nullopt}; },
        .log = [this](std::string_view line) { lines.emplace_back(line); },
        .sequencer = [this] { return sequencer; },
        .phonesKeptInFile = [] { return false; },
        .controlSocket = controlSocket,
        .notifier = withNotifier ? &notifier : nullptr,
        .soundDevices = &devices,
        .quit = [this] { ++quits; },
    });
  }
  // Runs the tasks start() queued, so their log lines and snapshot changes are in before the test
  // checks them.
  void start() {
    service->start();
    time.runReady();
  }
  // True when any logged line begins with the prefix.
  bool logged(const std::string& prefix) const {
    for (const auto& line : lines)
      if (line.starts_with(prefix)) return true;
    return false;
  }
  // How many times the fake MIDI system was asked for a step such as "client", to show whether a
  // retry repeated it.
  std::size_t attempts(const std::string& step) const {
    return std::count(midi.created.begin(), midi.created.end(), step);
  }
};

using Outcome = Service::Outcome;
using Check = Service::Check;

TEST(Service, TheFirstAnswerWinsWhicheverFrontEndGivesIt) {
  ServiceFixture f(/*withNotifier=*/true);
  RecordingFrontEnd tray, terminal("in the terminal");
  f.service->attach(&tray);
  f.service->attach(&terminal);
  Replies replies;
  // request(1, "0042") is a request from "Ana's phone" whose phone shows that code; both front
  // ends hear of it as the shown one.
  f.service->askApproval(request(1, "0042"), replies.replyFor(1));
  ASSERT_TRUE(tray.last->request);
  EXPECT_EQ(tray.last->request->id, 1);

  // The tray's Allow and the notification's Don't Allow arrive together: the first one counts.
  EXPECT_EQ(f.service->answer(1, Service::Answer::allow), Outcome::allowed);
  // After the allow, nothing is open. A second answer with the id and an answer with no id both
  // find nothing.
  EXPECT_EQ(f.service->answer(1, Service::Answer::deny), Outcome::noRequest);
  EXPECT_EQ(f.service->answer(std::nullopt, Service::Answer::deny), Outcome::noRequest);

  // Only the first answer reached the bridge.
  EXPECT_EQ(replies.calls, (std::vector<std::pair<std::int64_t, bool>>{{1, true}}));
  for (auto* frontEnd : {&tray, &terminal}) {
    EXPECT_EQ(frontEnd->told, (std::vector<std::string>{"asked 1", "allowed 1"}));
    EXPECT_FALSE(frontEnd->last->request);
  }
  // The notification is raised on ask and closed on the answer, and then the approval notice with
  // the phone's name follows.
  EXPECT_EQ(f.notifier.calls,
            (std::vector<std::string>{"show 1", "close", "approved Ana's phone"}));
}

// Requests wait side by side; front ends show one at a time, those with a code first, and
// hear only of the one they show (or one the user answered). A withdrawn request is never
// answered.
TEST(Service, RequestsWaitSideBySideOneShownAtATimeAndAWithdrawnOneIsNeverAnswered) {
  ServiceFixture f(/*withNotifier=*/true);
  RecordingFrontEnd tray;
  f.service->attach(&tray);
  Replies replies;
  f.service->askApproval(request(1), replies.replyFor(1));
  // Request 2 is shown, though it was asked after 1, because its phone shows a code. moreRequests
  // counts the other two waiting.
  f.service->askApproval(request(2, "0042"), replies.replyFor(2));
  f.service->askApproval(request(3, "0043"), replies.replyFor(3));
  ASSERT_TRUE(f.service->snapshot().request);
  EXPECT_EQ(f.service->snapshot().request->id, 2) << "a request with a code goes first";
  EXPECT_EQ(f.service->snapshot().moreRequests, 2u);
  EXPECT_EQ(tray.last->moreRequests, 2u);

  // Withdrawing 3 only takes moreRequests from 2 to 1.
  f.service->withdrawApproval(3);  // not shown: the front ends never saw it
  EXPECT_EQ(f.service->snapshot().moreRequests, 1u);
  EXPECT_EQ(f.service->answer(3, Service::Answer::allow), Outcome::noRequest);
  // Once 2 is allowed, request 1 is shown again and nothing waits behind it.
  EXPECT_EQ(f.service->answer(2, Service::Answer::allow), Outcome::allowed);
  ASSERT_TRUE(f.service->snapshot().request);
  EXPECT_EQ(f.service->snapshot().request->id, 1) << "the code-less one waited behind";
  EXPECT_EQ(f.service->snapshot().moreRequests, 0u);
  f.service->withdrawApproval(1);
  EXPECT_FALSE(f.service->snapshot().request);
  // With nothing open, 4 becomes the shown request, and an answer with 1's id finds nothing.
  f.service->askApproval(request(4), replies.replyFor(4));
  EXPECT_EQ(f.service->answer(1, Service::Answer::allow), Outcome::noRequest)
      << "an answer to a withdrawn request never reaches a newer one";

  EXPECT_EQ(replies.calls, (std::vector<std::pair<std::int64_t, bool>>{{2, true}}));
  // Traced: 1 is shown, then replaced by 2 when the coded request arrives. 2 is allowed and 1 is
  // shown again; 1 is withdrawn; 4 is asked. Request 3 never appears because it was never shown.
  EXPECT_EQ(tray.told, (std::vector<std::string>{"asked 1", "replaced 1", "asked 2", "allowed 2",
                                                 "asked 1", "withdrawn 1", "asked 4"}));
  // Each change of the shown request closes the old notification before raising the next. After 2
  // is allowed, 1 is raised before the approval notice.
  EXPECT_EQ(f.notifier.calls,
            (std::vector<std::string>{"show 1", "close", "show 2", "close", "show 1",
                                      "approved Ana's phone", "close", "show 4"}));
}

// `kavren-vuvo approve CODE` with several phones asking: the code picks the one that shows it,
// shown or not; a code two of them show allows neither; wrong codes count across them all and
// the third refuses the one shown.
TEST(Service, ATypedCodePicksItsOwnRequestAmongThoseWaiting) {
  ServiceFixture f;
  Replies replies;
  // Answers as the command line does: no id, allow, and a typed code. which, when given, receives
  // the request the answer was about.
  auto typed = [&](const char* code, std::optional<Bridge::ApprovalRequest>* which = nullptr) {
    return f.service->answer(std::nullopt, Service::Answer::allow, Check{Check::Kind::typed, code},
                             which);
  };
  f.service->askApproval(request(1, "1111"), replies.replyFor(1));  // someone else's, shown
  f.service->askApproval(request(2, "2222"), replies.replyFor(2));  // the phone in hand
  f.service->askApproval(request(3, "1111"), replies.replyFor(3));
  std::optional<Bridge::ApprovalRequest> which;
  // 2222 matches only request 2, though 1 is shown. So 2 is allowed, 1 stays shown, and 3 waits
  // behind it.
  EXPECT_EQ(typed("2222", &which), Outcome::allowed);
  ASSERT_TRUE(which);
  EXPECT_EQ(which->id, 2);
  EXPECT_EQ(f.service->snapshot().request->id, 1);
  EXPECT_EQ(f.service->snapshot().moreRequests, 1u);

  // 1111 is shown by both 1 and 3, so neither is allowed. This does not count as a wrong try:
  // three more wrong codes still follow before the refusal.
  EXPECT_EQ(typed("1111"), Outcome::codeShared);
  EXPECT_EQ(typed("9999"), Outcome::wrongCode);
  // With several phones asking, the wrong-code line counts them instead of naming one.
  EXPECT_TRUE(f.logged("Wi-Fi: a wrong code was typed for 2 phones asking (1 of 3)"));
  EXPECT_EQ(typed("8888"), Outcome::wrongCode);
  // The third wrong code refuses the shown request, 1, not 3. After that, 1111 belongs to 3 alone,
  // so the next typed 1111 allows it.
  EXPECT_EQ(typed("7777"), Outcome::wrongCodeLast);
  EXPECT_EQ(replies.calls, (std::vector<std::pair<std::int64_t, bool>>{{2, true}, {1, false}}));
  EXPECT_EQ(typed("1111"), Outcome::allowed) << "the code is no longer shared";
  EXPECT_EQ(replies.calls,
            (std::vector<std::pair<std::int64_t, bool>>{{2, true}, {1, false}, {3, true}}));
}

TEST(Service, TypedCodes) {
  // Each case asks one request, answers its checks in order with allow and no id, and compares the
  // outcomes and the replies sent.
  struct Case {
    const char* what;
    std::optional<std::string> phoneCode;
    std::vector<Check> typed;
    std::vector<Outcome> outcomes;
    std::vector<std::pair<std::int64_t, bool>> replies;
  };
  const Check noCode{Check::Kind::noCode, ""};
  auto typed = [](const char* code) { return Check{Check::Kind::typed, code}; };
  // With maxCodeTries at 3, the codes 1111, 2222 and 3333 give wrongCode, wrongCode and
  // wrongCodeLast, which refuses the request; the right code afterwards finds nothing. noCode
  // against a phone with a code gives codeNeeded, and a typed code against a code-less phone gives
  // noCodeToCheck. Both leave the request open.
  const std::vector<Case> cases = {
      {"right code", "0042", {typed("0042")}, {Outcome::allowed}, {{1, true}}},
      {"wrong, then right",
       "0042",
       {typed("0043"), typed("0042")},
       {Outcome::wrongCode, Outcome::allowed},
       {{1, true}}},
      {"three wrong codes refuse it",
       "0042",
       {typed("1111"), typed("2222"), typed("3333"), typed("0042")},
       {Outcome::wrongCode, Outcome::wrongCode, Outcome::wrongCodeLast, Outcome::noRequest},
       {{1, false}}},
      {"a code shown needs typing",
       "0042",
       {noCode, typed("0042")},
       {Outcome::codeNeeded, Outcome::allowed},
       {{1, true}}},
      {"no code to check",
       std::nullopt,
       {typed("0042"), noCode},
       {Outcome::noCodeToCheck, Outcome::allowed},
       {{1, true}}},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    Replies replies;
    f.service->askApproval(request(1, c.phoneCode), replies.replyFor(1));
    std::vector<Outcome> outcomes;
    for (const auto& check : c.typed)
      outcomes.push_back(f.service->answer(std::nullopt, Service::Answer::allow, check));
    EXPECT_EQ(outcomes, c.outcomes) << c.what;
    EXPECT_EQ(replies.calls, c.replies) << c.what;
  }
  // With a single phone asking, the wrong-code line names it instead of counting phones.
  ServiceFixture f;
  Replies replies;
  f.service->askApproval(request(1, "0042"), replies.replyFor(1));
  f.service->answer(std::nullopt, Service::Answer::allow, typed("0043"));
  EXPECT_TRUE(f.logged("Wi-Fi: a wrong code was typed for \u201CAna's phone\u201D (1 of 3)"));
}

TEST(Service, ARequestNobodyCanAnswerIsNotARefusal) {
  // No notifier, no control socket, and a front end with an empty asksWhere: no one can answer.
  ServiceFixture f(/*withNotifier=*/false, /*controlSocket=*/false);
  RecordingFrontEnd silent("");
  f.service->attach(&silent);
  std::vector<ApprovalAnswer> answers;
  Bridge::ApprovalReply reply = [&](ApprovalAnswer a) { answers.push_back(a); };
  // Each request is replied to as unanswerable at once, not refused, and the front end hears
  // nothing of either.
  f.service->askApproval(request(1), reply);
  f.service->askApproval(request(2), reply);
  EXPECT_EQ(answers, (std::vector<ApprovalAnswer>{ApprovalAnswer::unanswerable,
                                                  ApprovalAnswer::unanswerable}));
  EXPECT_TRUE(silent.told.empty());
  // One notice per phone.
  int notices = 0;
  // Both requests are one phone's, so the notice is logged only once.
  for (const auto& line : f.lines) notices += line.find("nobody can answer") != std::string::npos;
  EXPECT_EQ(notices, 1);
}

TEST(Service, APhonePairsThroughTheBridgeAndIsForgottenByName) {
  ServiceFixture f;
  RecordingFrontEnd tray;
  f.service->attach(&tray);
  f.start();
  EXPECT_TRUE(f.logged("Wi-Fi: listening"));
  // A fake phone at a LAN address with a 44-character key that is not approved yet.
  auto phone =
      testing::phone::Phone{f.network, testing::ipv4("192.168.1.20", 53012), std::string(44, 'k')};
  // Its signed ping, carried by the fake network once ready tasks run, makes the bridge ask for
  // approval.
  phone.signedPing(testing::phone::kPingSigned, "Pixel");
  f.time.runReady();
  ASSERT_TRUE(f.service->snapshot().request);
  EXPECT_EQ(f.service->snapshot().request->name, "Pixel");
  // The bridge says where the user is asked: every front end that answers, and the command.
  bool told = false;
  // The "asks to connect" line ends with where to answer: the tray's asksWhere, then the command,
  // because the control socket listens.
  for (const auto& line : f.lines)
    told = told || (line.find("asks to connect") != std::string::npos &&
                    line.ends_with("in the tray menu or with \u201Ckavren-vuvo approve\u201D"));
  EXPECT_TRUE(told);

  EXPECT_EQ(f.service->answer(f.service->snapshot().request->id, Service::Answer::allow),
            Outcome::allowed);
  // A second of virtual time lets the work queued after the allow run before the approved list is
  // read.
  f.time.advance(1);
  EXPECT_EQ(tray.last->approvedPhones, (std::vector<std::string>{"Pixel"}));

  // An unknown name returns false and changes nothing.
  EXPECT_FALSE(f.service->forget("Someone else"));
  EXPECT_TRUE(f.service->forget("Pixel"));
  f.time.runReady();
  EXPECT_TRUE(tray.last->approvedPhones.empty());
  EXPECT_TRUE(f.logged("Wi-Fi: forgot the approved phone \u201CPixel\u201D"));
}

TEST(Service, QuitWithAPhonePlayingSavesItsStateFirst) {
  const std::string key(44, 'k');
  ServiceFixture g;
  // The key is already approved before start, so its ping is not asked about.
  g.secrets.items["approvedPhones"][key] = "Pixel";
  g.start();
  auto playing = testing::phone::Phone{g.network, testing::ipv4("192.168.1.20", 53012), key};
  playing.signedPing(testing::phone::kPingV3, "Pixel");
  // A signed MIDI message, which the bridge passes on to Mixxx's port.
  playing.signedMidi(1, {0x90, 0x40, 0x7F});
  g.time.runReady();
  ASSERT_EQ(g.midi.toMixxx.size(), 1u);
  // quit saves the state before calling parts.quit, so the counter is stored by the time quits is
  // 1.
  g.service->quit();
  EXPECT_EQ(g.quits, 1);
  // The key's counter is on disk: a replay of the note after a restart is refused.
  ASSERT_TRUE(g.secrets.items.contains("approvedPhonesV2"));
  EXPECT_GE(g.secrets.items["approvedPhonesV2"][key]["counter"].get<std::int64_t>(), 2);
}

TEST(Service, WithNoSequencerItWaitsAndBringsThePortUpWhenTheDeviceAppears) {
  ServiceFixture f;
  RecordingFrontEnd tray;
  f.service->attach(&tray);
  // The client step fails with -2 and the sequencer reads missing. Start therefore fails with the
  // load hint and begins watching the devices.
  f.midi.failStep("client", -2);
  f.sequencer = SequencerAccess::missing;
  f.start();
  ASSERT_TRUE(tray.last->startError);
  EXPECT_EQ(tray.last->sequencer, SequencerAccess::missing);
  ASSERT_TRUE(f.devices.watching());
  EXPECT_TRUE(f.logged("Waiting for the MIDI sequencer"));
  // The hint says how to load it, and no command to run against this program afterwards.
  EXPECT_TRUE(
      f.logged("MIDI port couldn't start. Linux's MIDI sequencer isn't loaded. Run "
               "\u201Csudo modprobe snd-seq\u201D"));
  for (const auto& line : f.lines) EXPECT_EQ(line.find("kavren-vuvo retry"), std::string::npos);

  // A module makes several devices at once: one retry once they settle, and a retry that fails
  // the same way adds nothing to the log.
  const std::size_t logged = f.lines.size();
  // Two changes half the settle time apart lead to a single retry: attempts stays at 1 until the
  // settle time has passed.
  f.devices.changed();
  f.time.advance(Service::kDeviceSettleSeconds / 2);
  f.devices.changed();
  EXPECT_EQ(f.attempts("client"), 1u);
  f.time.advance(Service::kDeviceSettleSeconds);
  EXPECT_EQ(f.attempts("client"), 2u);
  // The retry failed the same way, so nothing new is logged, and the watch goes on.
  EXPECT_EQ(f.lines.size(), logged);
  EXPECT_TRUE(f.devices.watching());

  // The sequencer is there: the port comes up by itself, and Wi-Fi with it.
  f.midi.failStep("client", 0);
  f.sequencer = SequencerAccess::usable;
  f.devices.changed();
  f.time.advance(Service::kDeviceSettleSeconds + 0.1);
  EXPECT_FALSE(tray.last->startError);
  EXPECT_FALSE(f.devices.watching());
  EXPECT_TRUE(f.logged("\"Kavren Vuvo\" MIDI port is up"));
  EXPECT_TRUE(f.logged("Wi-Fi: listening"));
  // A late change of the devices does nothing more.
  EXPECT_EQ(f.devices.starts, 1);
}

TEST(Service, ARetryGoesOnFromTheStepThatFailed) {
  // The sequencer gives a program one client: a retry that asked for another (as the first
  // start did) would fail for ever once a step after it had failed.
  for (const char* step :
       {"client", "virtual source", "input port", "output port", "virtual destination"}) {
    ServiceFixture f;
    // A -12 error at the named step makes the first start fail there.
    f.midi.failStep(step, -12);
    f.start();
    ASSERT_TRUE(f.service->snapshot().startError) << step;
    f.midi.failStep(step, 0);
    f.service->retryMidi();
    f.time.runReady();
    EXPECT_FALSE(f.service->snapshot().startError)
        << step << ": " << *f.service->snapshot().startError;
    // The client is asked for again only when it was the step that failed; otherwise the retry
    // keeps it and resumes at the failed step. So the virtual destination is created twice only
    // when it was the step that failed.
    EXPECT_EQ(f.attempts("client"), std::string_view(step) == "client" ? 2u : 1u) << step;
    EXPECT_EQ(f.attempts("virtual destination"),
              1u + (std::string_view(step) == "virtual destination"))
        << step;
    EXPECT_TRUE(f.logged("Wi-Fi: listening")) << step;
  }
}

TEST(Service, TheTerminalAsksAndAnswersThroughTheService) {
  ServiceFixture f;
  std::vector<std::string> printed;
  // An interactive terminal prints the code and a y/N prompt, and answers through the service.
  TerminalFrontEnd terminal(*f.service, f.time, /*interactive=*/true,
                            [&](std::string_view line) { printed.emplace_back(line); });
  f.service->attach(&terminal);
  Replies replies;
  f.service->askApproval(request(1, "0042"), replies.replyFor(1));
  EXPECT_NE(printed.at(0).find("0042"), std::string::npos);
  EXPECT_EQ(printed.at(1), "Allow? [y/N]");
  // Answered elsewhere first: the typed line then answers nothing.
  f.service->answer(1, Service::Answer::deny);
  // The typed "y" finds the request already closed. Only the deny's reply stands, and the terminal
  // prints the refusal.
  terminal.answerLine("y");
  EXPECT_EQ(replies.calls, (std::vector<std::pair<std::int64_t, bool>>{{1, false}}));
  EXPECT_EQ(printed.back(), "Refused \u201CAna's phone\u201D.");

  // Each line gives one reply, and only " Yes \n" allows. Surrounding spaces and capitals still
  // count as yes, but "yess", "n" and an empty line refuse.
  for (const char* line : {"", "n", "yess", " Yes \n"}) {
    Replies more;
    f.service->askApproval(request(7), more.replyFor(7));
    terminal.answerLine(line);
    ASSERT_EQ(more.calls.size(), 1u) << line;
    EXPECT_EQ(more.calls[0].second, std::string_view(line) == " Yes \n") << line;
  }
}

TEST(Service, WithoutATerminalTheCodeStaysOnThePhone) {
  ServiceFixture f;
  std::vector<std::string> printed;
  TerminalFrontEnd terminal(*f.service, f.time, /*interactive=*/false,
                            [&](std::string_view line) { printed.emplace_back(line); });
  f.service->attach(&terminal);
  Replies replies;
  // Without a terminal, one line is printed pointing to `kavren-vuvo approve CODE` without the
  // code itself, and a typed line answers nothing.
  f.service->askApproval(request(4, "0042"), replies.replyFor(4));
  terminal.answerLine("y");
  EXPECT_TRUE(replies.calls.empty());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find("kavren-vuvo approve CODE"), std::string::npos) << printed[0];
  EXPECT_EQ(printed[0].find("0042"), std::string::npos) << printed[0];
}

}  // namespace
}  // namespace kavren
