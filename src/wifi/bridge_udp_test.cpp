// The bridge over the real UDP adapter: UdpNetwork on 127.0.0.1 (an ephemeral port), real
// serial queues and the system clock, with only MIDI and the stores in memory. The phone is
// the kavren-phone protocol library, written from the wire format apart from the bridge, so
// that a mistake shared by the bridge's builders and checkers cannot hide here.
// Every wait has a deadline; nothing sleeps for a fixed time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "fakes/fake_midi_system.h"
#include "fakes/hook_events.h"
#include "fakes/log_book.h"
#include "fakes/memory_stores.h"
#include "pairing_client.h"
#include "phone_protocol.h"
#include "reply_verifier.h"
#include "support/clock.h"
#include "support/serial_queue.h"
#include "wifi/udp_network.h"

namespace kavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeMidiSystem;
using testing::LogBook;
using testing::MemoryCounterFloors;
using testing::MemorySecretStore;
using testing::MemorySettings;
using testing::Words;
using SteadyClock = std::chrono::steady_clock;

// Deadlines for things that take microseconds on loopback: bounds against a hang, never time
// rules, so generous enough for a sanitizer build on a machine whose every core is busy.
constexpr auto kDeadline = 30s;
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr phone::Echo kEcho{1, 2, 3, 4, 5, 6, 7, 8};

template <class Check>
bool eventually(Check check) {
  const auto end = SteadyClock::now() + kDeadline;
  while (!check()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every connection the listener handed the bridge, and when the bridge cancelled it.
class ConnectionBook {
 public:
  struct Entry {
    std::string endpoint;
    std::optional<SteadyClock::time_point> cancelled;
  };
  std::size_t opened(std::string endpoint) {
    std::lock_guard guard(mutex_);
    entries_.push_back({std::move(endpoint), std::nullopt});
    return entries_.size() - 1;
  }
  void cancelled(std::size_t index) {
    std::lock_guard guard(mutex_);
    if (!entries_[index].cancelled) entries_[index].cancelled = SteadyClock::now();
  }
  std::vector<Entry> entries() {
    std::lock_guard guard(mutex_);
    return entries_;
  }
  // Keeps the wrappers alive: the adapter's table holds only what it made.
  void keep(std::shared_ptr<Connection> connection) {
    std::lock_guard guard(mutex_);
    kept_.push_back(std::move(connection));
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<Connection>> kept_;
};

// The adapter's connection as the bridge sees it, noting cancel() on the way through.
class NotedConnection final : public Connection {
 public:
  NotedConnection(std::shared_ptr<Connection> inner, ConnectionBook& book)
      : inner_(std::move(inner)), book_(book), index_(book.opened(inner_->endpoint().text)) {}
  const Endpoint& endpoint() const override { return inner_->endpoint(); }
  void setStateHandler(StateHandler handler) override {
    inner_->setStateHandler(std::move(handler));
  }
  void start() override { inner_->start(); }
  void receive(ReceiveCompletion completion) override { inner_->receive(std::move(completion)); }
  void receiveEach(DatagramHandler handler) override { inner_->receiveEach(std::move(handler)); }
  void send(ByteView frame) override { inner_->send(frame); }
  void cancel() override {
    book_.cancelled(index_);
    inner_->cancel();
  }

 private:
  std::shared_ptr<Connection> inner_;
  ConnectionBook& book_;
  const std::size_t index_;
};

class NotedListener final : public Listener {
 public:
  NotedListener(std::shared_ptr<Listener> inner, ConnectionBook& book)
      : inner_(std::move(inner)), book_(book) {}
  void setService(ServiceAdvertisement service) override { inner_->setService(std::move(service)); }
  void setStateHandler(StateHandler handler) override {
    inner_->setStateHandler(std::move(handler));
  }
  void setNewConnectionHandler(NewConnectionHandler handler) override {
    inner_->setNewConnectionHandler(
        [&book = book_, handler = std::move(handler)](std::shared_ptr<Connection> connection) {
          auto noted = std::make_shared<NotedConnection>(std::move(connection), book);
          book.keep(noted);
          handler(noted);
        });
  }
  void setStrangerScreen(StrangerScreen screen) override {
    inner_->setStrangerScreen(std::move(screen));
  }
  void start() override { inner_->start(); }

 private:
  std::shared_ptr<Listener> inner_;
  ConnectionBook& book_;
};

class NotedNetwork final : public Network {
 public:
  NotedNetwork(Network& inner, ConnectionBook& book) : inner_(inner), book_(book) {}
  ListenerOrError makeListener(std::uint16_t port) override {
    auto made = inner_.makeListener(port);
    if (made.listener) made.listener = std::make_shared<NotedListener>(made.listener, book_);
    return made;
  }

 private:
  Network& inner_;
  ConnectionBook& book_;
};

// A bridge on the real adapter and real queues; MIDI and stores in memory. Approval requests
// are allowed at once and kept for the test to look at.
struct UdpBridge {
  explicit UdpBridge(std::uint16_t port = 0, bool preApprove = true) {
    if (preApprove) secrets.items["approvedPhones"][std::string(kKey)] = "Test phone";
    udp = std::make_unique<UdpNetwork>(
        wifiQueue, [this](std::string_view line) { log.add(line); },
        UdpNetwork::Options{.portOverride = port, .advertise = false});
    network = std::make_unique<NotedNetwork>(*udp, connections);
    events.ask = [this](Bridge::ApprovalRequest request, Bridge::ApprovalReply reply) {
      {
        std::lock_guard guard(askedMutex);
        asked.push_back(request);
      }
      reply(true);
    };
    bridge =
        Bridge::create({clock, mainQueue, wifiQueue, midi, *network, settings, secrets, counters},
                       &events, [this](std::string_view line) { log.add(line); });
    mainQueue.sync([this] { bridge->start(); });
  }

  ~UdpBridge() {
    bridge.reset();
    // Let tasks that still hold the bridge finish before what they use goes away.
    for (int round = 0; round < 2; ++round) {
      mainQueue.sync([] {});
      wifiQueue.sync([] {});
    }
    udp.reset();
  }

  std::uint16_t port() const { return *udp->boundPort(); }
  std::vector<Words> toMixxx() {
    std::vector<Words> copy;
    wifiQueue.sync([&] { copy = midi.toMixxx; });
    return copy;
  }
  std::vector<Bridge::ApprovalRequest> requests() {
    std::lock_guard guard(askedMutex);
    return asked;
  }
  // Once every queue has run what was posted so far.
  Bridge::Status settledStatus() {
    wifiQueue.sync([] {});
    mainQueue.sync([] {});
    return bridge->status();
  }

  LogBook log{kDeadline};
  ConnectionBook connections;
  SystemClock clock;
  SerialQueue mainQueue{"main"};
  SerialQueue wifiQueue{"kavren.wifi"};
  FakeMidiSystem midi;
  MemorySettings settings;
  MemorySecretStore secrets;
  MemoryCounterFloors counters;
  std::unique_ptr<UdpNetwork> udp;
  std::unique_ptr<NotedNetwork> network;
  std::mutex askedMutex;
  std::vector<Bridge::ApprovalRequest> asked;
  testing::HookEvents events;
  std::shared_ptr<Bridge> bridge;
};

// A phone: one UDP socket on 127.0.0.1 connected to the bridge. Datagrams carry the kernel's
// receive time, so the gap between two of them does not depend on when the test woke up. A
// kernel or an emulator (qemu-user) may refuse the nanosecond stamp, or both stamps: then
// `stamped()` is false and no datagram has a time.
class PhoneSocket {
 public:
  struct Received {
    Bytes data;
    std::optional<std::chrono::nanoseconds> at;
  };

  explicit PhoneSocket(std::uint16_t bridgePort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int option : {SO_TIMESTAMPNS, SO_TIMESTAMP}) {
      int on = 1;
      if (::setsockopt(fd_, SOL_SOCKET, option, &on, sizeof on) == 0) {
        stamp_ = option;
        break;
      }
      // Only "not offered here" is a refusal; anything else is a broken socket.
      EXPECT_TRUE(errno == ENOPROTOOPT || errno == EINVAL) << std::strerror(errno);
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_port = htons(bridgePort);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~PhoneSocket() { ::close(fd_); }
  PhoneSocket(const PhoneSocket&) = delete;
  PhoneSocket& operator=(const PhoneSocket&) = delete;

  bool stamped() const { return stamp_ != 0; }

  void send(const Bytes& datagram) {
    ASSERT_EQ(::send(fd_, datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()))
        << std::strerror(errno);
  }

  std::optional<Received> receive(std::chrono::milliseconds timeout = kDeadline) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Received got;
    got.data.resize(65536);
    iovec part{got.data.data(), got.data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(fd_, &message, 0);
    if (size < 0) return std::nullopt;
    got.data.resize(static_cast<std::size_t>(size));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_TIMESTAMPNS && stamp_ == SO_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        got.at = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
      } else if (c->cmsg_type == SCM_TIMESTAMP && stamp_ == SO_TIMESTAMP) {
        timeval stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        got.at = std::chrono::seconds(stamp.tv_sec) + std::chrono::microseconds(stamp.tv_usec);
      }
    }
    // A stamp the socket agreed to give must come with every datagram.
    EXPECT_EQ(got.at.has_value(), stamped()) << "receive time stamp missing or unasked for";
    return got;
  }

  // The next datagram of `type`, skipping others.
  std::optional<Received> receiveType(std::uint8_t type) {
    const auto end = SteadyClock::now() + kDeadline;
    while (SteadyClock::now() < end) {
      auto got =
          receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
      if (got && got->data.size() >= 2 && got->data[1] == type) return got;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  int stamp_ = 0;  // the option the socket accepted: SO_TIMESTAMPNS, SO_TIMESTAMP, or none
};

// Pairs with the phone library's state machine. The phone's own clock is virtual: whenever
// the bridge is quiet for a moment it jumps to the next resend, so pairing takes a few round
// trips instead of the phone's half-second resend interval.
std::optional<std::string> pairOverUdp(PhoneSocket& socket, std::string* code) {
  auto own = phone::EcKeyPair::generate();
  if (!own) return std::nullopt;
  phone::PairingClient client(std::move(*own), kEcho, "Udp phone");
  double phoneTime = 0;
  const auto end = SteadyClock::now() + kDeadline;
  while (SteadyClock::now() < end) {
    if (auto frame = client.due(phoneTime)) socket.send(*frame);
    auto got = socket.receive(20ms);
    if (!got) {
      phoneTime = client.nextDueAt();
      continue;
    }
    if (client.receive(got->data, phoneTime) == phone::PairingClient::Event::paired) {
      *code = client.code();
      return client.approvedKey();
    }
  }
  return std::nullopt;
}

Bytes noteOn(std::uint8_t note, std::uint8_t velocity) {
  return {0x90, note, velocity};
}
Words noteOnWords(std::uint8_t note, std::uint8_t velocity) {
  return {0x20900000u | std::uint32_t{note} << 8 | velocity};
}

// A signed v3 ping that must be answered with a signed pong verified by `verifier`.
void becomeActive(PhoneSocket& socket, std::string_view key, std::uint64_t counter,
                  phone::ReplyVerifier& verifier) {
  socket.send(phone::signedPing(key, phone::PingKind::signedReplies, kEcho, counter, "Udp phone"));
  auto pong = socket.receiveType(phone::frame::pongSigned);
  ASSERT_TRUE(pong) << "no signed pong";
  auto checked = verifier.check(pong->data);
  ASSERT_EQ(checked.verdict, phone::ReplyVerifier::Verdict::accepted)
      << phone::describe(checked.verdict);
  EXPECT_EQ(checked.reply->echo, kEcho);
}

TEST(BridgeOverUdp, PairsThroughTheApprovalHookThenRelaysSignedMidiBothWays) {
  UdpBridge vuvo(0, /*preApprove=*/false);
  ASSERT_TRUE(vuvo.log.waitFor(
      "Wi-Fi: listening on UDP 21928 (_kavren._udp, protocol v3, v2 and legacy phones too)"));
  PhoneSocket socket(vuvo.port());

  // Pairing: the code the user is shown is the one the phone computed on its side.
  std::string code;
  const auto key = pairOverUdp(socket, &code);
  ASSERT_TRUE(key) << vuvo.log.text();
  const auto requests = vuvo.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].name, "Udp phone");
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[0].code, code);
  const auto stored = vuvo.secrets.load("approvedPhones");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value(*key, std::string()), "Udp phone");

  // Phone → Mixxx: signed MIDI in order, each frame once.
  phone::ReplyVerifier verifier(*key);
  std::uint64_t counter = 1;
  becomeActive(socket, *key, counter++, verifier);
  std::vector<Words> expected;
  for (std::uint8_t i = 0; i < 8; ++i) {
    const auto frame = phone::signedMidi(*key, static_cast<std::uint16_t>(100 + i), counter++,
                                         noteOn(static_cast<std::uint8_t>(0x30 + i), 0x7F));
    socket.send(frame);
    expected.push_back(noteOnWords(static_cast<std::uint8_t>(0x30 + i), 0x7F));
  }
  ASSERT_TRUE(eventually([&] { return vuvo.toMixxx().size() >= expected.size(); }));
  EXPECT_EQ(vuvo.toMixxx(), expected);

  // Mixxx → phone: every list as a signed reply, sent twice with the same sequence number
  // and counter about 8 ms apart; counters go on from the pong's, one per frame.
  const std::uint64_t pongCounter = *verifier.highestCounter();
  const std::vector<std::uint8_t> notes = {0x01, 0x02, 0x03};
  for (std::uint8_t note : notes) vuvo.midi.mixxxSends(noteOnWords(note, 0x7F));

  struct Copy {
    Bytes frame;
    std::optional<std::chrono::nanoseconds> first;
    int seen = 0;
    std::chrono::nanoseconds gap{};
  };
  std::vector<Copy> frames;
  while (frames.size() < notes.size() ||
         std::any_of(frames.begin(), frames.end(), [](const Copy& c) { return c.seen < 2; })) {
    auto got = socket.receiveType(phone::frame::midiReply);
    ASSERT_TRUE(got) << "missing MIDI replies";
    auto same = std::find_if(frames.begin(), frames.end(),
                             [&](const Copy& c) { return c.frame == got->data; });
    const auto checked = verifier.check(got->data);
    if (same == frames.end()) {
      ASSERT_EQ(checked.verdict, phone::ReplyVerifier::Verdict::accepted)
          << phone::describe(checked.verdict);
      frames.push_back({got->data, got->at, 1, {}});
    } else {
      EXPECT_EQ(checked.verdict, phone::ReplyVerifier::Verdict::repeat);
      ++same->seen;
      if (got->at && same->first) same->gap = *got->at - *same->first;
    }
  }
  ASSERT_EQ(frames.size(), notes.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto reply = phone::parseSignedReply(frames[i].frame);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, pongCounter + 1 + i);
    EXPECT_EQ(reply->midi, noteOn(notes[i], 0x7F));
    if (i > 0) {
      const auto previous = phone::parseSignedReply(frames[i - 1].frame);
      EXPECT_EQ(reply->seq, static_cast<std::uint16_t>(previous->seq + 1));
    }
    EXPECT_EQ(frames[i].seen, 2);
    // The gap is the kernel's to tell: when the test reads the copies says nothing about it.
    if (!socket.stamped()) continue;
    EXPECT_GE(frames[i].gap, 7ms) << "repeat of frame " << i << " came too soon";
    EXPECT_LT(frames[i].gap, 1s) << "repeat of frame " << i << " came too late";
  }
  if (!socket.stamped()) {
    std::cout << "The socket gives no receive time here: the repeats' gap is not checked\n";
  }
}

TEST(BridgeOverUdp, ReplayedSignedFramesAreRefused) {
  UdpBridge vuvo;
  PhoneSocket socket(vuvo.port());
  phone::ReplyVerifier verifier{std::string(kKey)};
  std::uint64_t counter = 1;
  becomeActive(socket, kKey, counter++, verifier);

  // A ping sent again gets no pong: the next pong answers the fresh ping behind it.
  const auto ping = phone::signedPing(kKey, phone::PingKind::signedReplies, kEcho, counter++, "");
  socket.send(ping);
  ASSERT_TRUE(socket.receiveType(phone::frame::pongSigned));
  socket.send(ping);
  const phone::Echo fresh{9, 9, 9, 9, 9, 9, 9, 9};
  socket.send(phone::signedPing(kKey, phone::PingKind::signedReplies, fresh, counter++, ""));
  auto pong = socket.receiveType(phone::frame::pongSigned);
  ASSERT_TRUE(pong);
  auto checked = verifier.check(pong->data);
  ASSERT_EQ(checked.verdict, phone::ReplyVerifier::Verdict::accepted)
      << phone::describe(checked.verdict);
  EXPECT_EQ(checked.reply->echo, fresh) << "the replayed ping was answered";

  // A MIDI frame sent again once its sequence number has left the bridge's repeat filter:
  // only the counter window can tell it is a replay.
  const auto first = phone::signedMidi(kKey, 1, counter++, noteOn(0x01, 0x7F));
  socket.send(first);
  std::vector<Words> expected = {noteOnWords(0x01, 0x7F)};
  for (std::uint16_t seq = 2; seq <= 257; ++seq) {
    const auto note = static_cast<std::uint8_t>(seq % 100);
    socket.send(phone::signedMidi(kKey, seq, counter++, noteOn(note, 0x40)));
    expected.push_back(noteOnWords(note, 0x40));
    // In batches, so the socket's receive buffer never overflows.
    if (seq % 32 == 0) {
      ASSERT_TRUE(eventually([&] { return vuvo.toMixxx().size() >= expected.size(); }));
    }
  }
  ASSERT_TRUE(eventually([&] { return vuvo.toMixxx().size() >= expected.size(); }));
  socket.send(first);
  // Datagrams of one phone are handled in order: once the frame behind the replay is in,
  // the replay would be too.
  socket.send(phone::signedMidi(kKey, 258, counter++, noteOn(0x7F, 0x01)));
  expected.push_back(noteOnWords(0x7F, 0x01));
  ASSERT_TRUE(eventually([&] { return vuvo.toMixxx().size() >= expected.size(); }));
  EXPECT_EQ(vuvo.toMixxx(), expected);
}

TEST(BridgeOverUdp, UnservedEndpointsAreCancelledAfterAFifthOfASecondAndComeBackAsNewConnections) {
  UdpBridge vuvo;
  PhoneSocket active(vuvo.port());
  phone::ReplyVerifier verifier{std::string(kKey)};
  becomeActive(active, kKey, 1, verifier);

  // A phone whose key the bridge does not know is told to wait, and its connection goes.
  PhoneSocket stranger(vuvo.port());
  const std::string unknownKey = "ffffffffffffffffffffffffffffffff";
  const auto sentAt = SteadyClock::now();
  stranger.send(phone::signedPing(unknownKey, phone::PingKind::signedReplies, kEcho, 1, ""));
  auto wait = stranger.receive();
  ASSERT_TRUE(wait);
  EXPECT_TRUE(phone::isWait(wait->data));
  ASSERT_TRUE(eventually([&] {
    auto e = vuvo.connections.entries();
    return e.size() == 2 && e[1].cancelled;
  })) << "the unserved connection was never cancelled";
  auto entries = vuvo.connections.entries();
  EXPECT_GE(*entries[1].cancelled - sentAt, 200ms);
  // The active phone's connection, older than that, stays.
  EXPECT_FALSE(entries[0].cancelled);

  // Once a wait is due again (0.4 s), its next ping is answered on a new connection.
  std::this_thread::sleep_until(sentAt + 450ms);
  stranger.send(phone::signedPing(unknownKey, phone::PingKind::signedReplies, kEcho, 2, ""));
  wait = stranger.receive();
  ASSERT_TRUE(wait);
  EXPECT_TRUE(phone::isWait(wait->data));
  ASSERT_TRUE(eventually([&] { return vuvo.connections.entries().size() == 3; }));
  entries = vuvo.connections.entries();
  EXPECT_EQ(entries[2].endpoint, entries[1].endpoint);
  EXPECT_NE(entries[2].endpoint, entries[0].endpoint);
}

TEST(BridgeOverUdp, ASecondCopyOnTheSamePortCannotStartWifiAndTheFirstKeepsServing) {
  UdpBridge first;
  ASSERT_TRUE(first.log.waitFor(
      "Wi-Fi: listening on UDP 21928 (_kavren._udp, protocol v3, v2 and legacy phones too)"));
  UdpBridge second(first.port());

  // This test program holds the port: the line names it as ps does, whatever the executable is
  // called and whether it runs under an emulator.
  char name[16] = {};  // the kernel's limit for a task's name, with its end
  ASSERT_EQ(::prctl(PR_GET_NAME, name), 0) << std::strerror(errno);
  const std::string self = name;
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(
      second.log.contains("Wi-Fi: could not start — Address already in use; \u201C" + self +
                          "\u201D (process " + std::to_string(::getpid()) +
                          ") uses UDP port 21928. Kavren Vuvo listens as soon as it is free."))
      << second.log.text();
  EXPECT_FALSE(second.settledStatus().wifiListening);
  EXPECT_TRUE(second.settledStatus().wifiFailed);
  EXPECT_EQ(second.settledStatus().wifiPortHolder, self);
  EXPECT_FALSE(second.log.anyStartsWith("Wi-Fi: listening")) << second.log.text();
  EXPECT_TRUE(first.settledStatus().wifiListening);

  PhoneSocket socket(first.port());
  phone::ReplyVerifier verifier{std::string(kKey)};
  becomeActive(socket, kKey, 1, verifier);
}

}  // namespace
}  // namespace kavren
