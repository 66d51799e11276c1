// The headless run's wiring on real threads, as headless.cpp and runtime.cpp put it together:
// the service on its main queue, the bridge on a Wi-Fi queue over the real UDP adapter
// (loopback, an ephemeral port), the file stores with the counter file's own queue, the terminal
// with a reader thread for typed answers, the control socket with the tray's subscription, and
// the desktop notification on a session bus. The tray's side is a ServiceLink used the way the
// tray uses it: opened, replaced and dropped on its own queue, events and replies arriving there,
// commands sent from there. Only MIDI is in memory (no sequencer outside the VM). Three phones
// pair, each answered by another front end, so that ThreadSanitizer sees every path an answer
// takes from its thread to the bridge's. Every wait has a deadline; nothing sleeps for a fixed
// time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_midi_system.h"
#include "fakes/fake_session_bus.h"
#include "fakes/log_book.h"
#include "fakes/temp_dir.h"
#include "pairing_client.h"
#include "phone_protocol.h"
#include "service/control_commands.h"
#include "service/control_server.h"
#include "service/desktop_notifier.h"
#include "service/remote_front_ends.h"
#include "service/service.h"
#include "service/terminal_front_end.h"
#include "support/clock.h"
#include "support/dbus_wire.h"
#include "support/json_settings_file.h"
#include "support/serial_queue.h"
#include "trust/counter_file.h"
#include "trust/file_secret_store.h"
#include "wifi/udp_network.h"
#include "wire/service_link.h"

namespace kavren {
namespace {

using namespace std::chrono_literals;
using testing::LogBook;
using SteadyClock = std::chrono::steady_clock;

// A bound against a hang on a busy machine under a sanitizer, never a time rule.
constexpr auto kDeadline = 60s;
constexpr phone::Echo kEcho{1, 2, 3, 4, 5, 6, 7, 8};

// The desktop's notification server on a bus of the test's own: it takes every bubble and lets
// the test click one, as the connection that owns the server's name.
class NotificationDesktop {
 public:
  static constexpr std::string_view kBus = "org.freedesktop.DBus";
  static constexpr std::string_view kServerName = "org.freedesktop.Notifications";
  static constexpr std::string_view kServer = ":1.7";

  NotificationDesktop()
      : bus_([this](testing::FakeSessionBus& bus, const dbus::Message& call) {
          answer(bus, call);
        }) {}
  const std::string& socket() const { return bus_.socket(); }

  // The id of the first bubble whose summary names `name`.
  std::optional<std::uint32_t> waitForBubble(const std::string& name) {
    std::unique_lock guard(mutex_);
    std::optional<std::uint32_t> id;
    changed_.wait_for(guard, kDeadline, [&] {
      for (const auto& [summary, bubble] : bubbles_)
        if (summary.find(name) != std::string::npos) id = bubble;
      return id.has_value();
    });
    return id;
  }
  void click(std::uint32_t id, std::string_view action) {
    dbus::Writer body;
    body.u32(id);
    body.string(action);
    bus_.signal(kServer, "/org/freedesktop/Notifications", kServerName, "ActionInvoked", "us",
                body.bytes());
  }

 private:
  static std::string u32Body(std::uint32_t value) {
    dbus::Writer out;
    out.u32(value);
    return std::move(out.bytes());
  }

  void answer(testing::FakeSessionBus& bus, const dbus::Message& call) {
    std::lock_guard guard(mutex_);
    if (call.destination == kBus) {
      if (call.member == "Hello") {
        dbus::Writer name;
        name.string(":1.1");
        bus.reply(call, kBus, "s", name.bytes());
      } else if (call.member == "NameHasOwner") {
        bus.reply(call, kBus, "b", u32Body(1));
      } else if (call.member == "ListActivatableNames") {
        dbus::Writer names;
        names.stringArray({"org.freedesktop.DBus"});
        bus.reply(call, kBus, "as", names.bytes());
      }
      return;
    }
    if (call.member == "GetCapabilities") {
      dbus::Writer out;
      out.stringArray({"actions", "body"});
      bus.reply(call, kServer, "as", out.bytes());
    } else if (call.member == "Notify") {
      dbus::Reader in(call);
      (void)in.string();
      const auto replaces = in.u32();
      (void)in.string();
      const auto summary = in.string();
      const std::uint32_t id = replaces && *replaces ? *replaces : nextId_++;
      bubbles_.emplace_back(summary ? std::string(*summary) : "", id);
      bus.reply(call, kServer, "u", u32Body(id));
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t nextId_ = 41;
  std::vector<std::pair<std::string, std::uint32_t>> bubbles_;
  testing::FakeSessionBus bus_;  // last: its thread stops before the rest goes
};

// The tray's side: what it knows lives on its queue, as the tray's lives on Qt's main thread.
struct TrayView {
  std::optional<Service::Snapshot> snapshot;
  std::vector<ApprovalRequest> asked;
  std::vector<std::string> approved;
  int replies = 0;
  bool lost = false;
};

class PhoneSocket {
 public:
  explicit PhoneSocket(std::uint16_t bridgePort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_port = htons(bridgePort);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~PhoneSocket() { ::close(fd_); }
  PhoneSocket(const PhoneSocket&) = delete;
  PhoneSocket& operator=(const PhoneSocket&) = delete;

  void send(const Bytes& datagram) { (void)::send(fd_, datagram.data(), datagram.size(), 0); }
  std::optional<Bytes> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes data(65536);
    const ssize_t size = ::recv(fd_, data.data(), data.size(), 0);
    if (size < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(size));
    return data;
  }

 private:
  int fd_ = -1;
};

// Pairs as the phone app does, on a thread of its own while the test answers on the desktop's
// side. The phone's clock is virtual: it jumps to the next resend whenever the bridge is quiet.
// It keeps asking until it is paired or the test stops waiting for it, as a phone in the user's
// hand does: however long a busy machine takes to show the request, the phone is still there
// when the answer comes.
class PairingPhone {
 public:
  PairingPhone(std::uint16_t port, std::string name) : socket_(port), name_(std::move(name)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PairingPhone() { stop(); }

  // The approved key, once the bridge confirmed it; nothing when it was not confirmed within the
  // bound from this call (made once the request was answered).
  std::optional<std::string> key() {
    {
      std::unique_lock guard(mutex_);
      paired_.wait_for(guard, kDeadline, [this] { return key_.has_value(); });
    }
    stop();
    return key_;
  }
  PhoneSocket& socket() { return socket_; }

 private:
  void stop() {
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    auto own = phone::EcKeyPair::generate();
    if (!own) return;
    phone::PairingClient client(std::move(*own), kEcho, name_);
    double phoneTime = 0;
    while (!stopped_) {
      if (auto frame = client.due(phoneTime)) socket_.send(*frame);
      auto got = socket_.receive(20ms);
      if (!got) {
        phoneTime = client.nextDueAt();
        continue;
      }
      if (client.receive(*got, phoneTime) == phone::PairingClient::Event::paired) {
        {
          std::lock_guard guard(mutex_);
          key_ = client.approvedKey();
        }
        paired_.notify_all();
        return;
      }
    }
  }

  PhoneSocket socket_;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable paired_;
  std::optional<std::string> key_;  // under mutex_ until the thread is joined
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// Sets the session bus for this process while it lives (each test case runs in a process of
// its own; the old value comes back all the same).
class SessionBusVariable {
 public:
  explicit SessionBusVariable(const std::string& socket) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  }
  ~SessionBusVariable() {
    if (old_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(HeadlessWiring, EachFrontEndAnswersAPhoneFromItsOwnThread) {
  testing::TempDir dir("headless");
  NotificationDesktop desktop;
  SessionBusVariable busVariable(desktop.socket());
  LogBook log{kDeadline}, terminalLines{kDeadline};
  const auto logLine = [&log](std::string_view line) { log.add(line); };

  // What runHeadless and Runtime build, in their order.
  SerialQueue mainQueue("kavren.main");
  std::unique_ptr<DesktopNotifier> notifier;
  mainQueue.sync([&] { notifier = std::make_unique<DesktopNotifier>(mainQueue, TextCatalog()); });
  SystemClock clock;
  SerialQueue wifiQueue("kavren.wifi"), mappingQueue("kavren.mapping-install"),
      countersQueue("kavren.counters");
  testing::FakeMidiSystem midi;
  UdpNetwork network(wifiQueue, logLine,
                     UdpNetwork::Options{.portOverride = 0, .advertise = false});
  JsonSettingsFile settings(dir.path() / "settings.json", logLine);
  FileSecretStore secrets(dir.path() / "phones.json", logLine);
  CounterFile counters(dir.path() / "counter-floors", logLine, countersQueue);
  auto service = std::make_unique<Service>(Service::Parts{
      .platform = {clock, mainQueue, wifiQueue, midi, network, settings, secrets, counters},
      .mappingQueue = mappingQueue,
      .installMapping = [] { return MappingInstaller::Outcome{}; },
      .log = logLine,
      .sequencer = nullptr,
      .phonesKeptInFile = [] { return true; },
      .controlSocket = false,
      .notifier = notifier.get(),
      .quit = nullptr,
  });
  notifier->setService(service.get());
  TerminalFrontEnd terminal(*service, clock, /*interactive=*/true,
                            [&](std::string_view line) { terminalLines.add(line); });
  RemoteFrontEnds remotes(*service, mainQueue, logLine);
  const auto socket = dir.path() / "run" / "control";
  std::string error;
  auto control = ControlServer::start(socket, controlHandler({*service, mainQueue, clock, {}}),
                                      error, remotes.subscriptions());
  ASSERT_TRUE(control) << error;
  remotes.setSend([server = control.get()](std::uint64_t id, std::string_view line) {
    server->send(id, line);
  });
  bool started = false;
  mainQueue.sync([&] {
    service->setControlSocket(true);
    service->attach(&terminal);
    started = service->start();
  });
  ASSERT_TRUE(started);
  ASSERT_TRUE(log.waitForPart("Wi-Fi: listening")) << log.text();
  const std::uint16_t port = *network.boundPort();

  // The tray attaches over the socket and keeps its view on its own queue, without a lock, as
  // the tray's lives on Qt's main thread; a timer there reads it as the tray's menu refresh
  // does. The test looks at it only through that queue, so a callback that arrived on another
  // thread would race with the timer.
  SerialQueue trayQueue("tray");
  TrayView tray;      // tray queue
  int refreshes = 0;  // tray queue
  const auto trayUpdate = [&](auto change) { change(tray); };
  const auto waitForTray = [&](auto done) {
    for (const auto end = SteadyClock::now() + kDeadline; SteadyClock::now() < end;) {
      bool met = false;
      trayQueue.sync([&] { met = done(tray); });
      if (met) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  // The link lives on the tray's queue, which opens it again after losing it, as the tray's
  // reattach timer does.
  std::unique_ptr<ServiceLink> link;  // tray queue
  const auto attach = [&] {
    std::string why;
    link = ServiceLink::open(
        socket, "tray", trayQueue,
        [&](const wire::Event& e) {
          trayUpdate([&](TrayView& view) {
            if (const auto* update = std::get_if<wire::SnapshotEvent>(&e))
              view.snapshot = update->snapshot;
            if (const auto* asked = std::get_if<wire::AskedEvent>(&e))
              view.asked.push_back(asked->request);
            if (const auto* closed = std::get_if<wire::ClosedEvent>(&e))
              if (closed->how == Service::Closed::allowed)
                view.approved.push_back(closed->request.name);
          });
        },
        [&] { trayUpdate([](TrayView& view) { view.lost = true; }); }, why);
    return link != nullptr;
  };
  bool attached = false;
  trayQueue.sync([&] { attached = attach(); });
  ASSERT_TRUE(attached);
  // Like the tray's Qt timer, a refresh that came late is not made up for: the next one is due a
  // tenth of a second after it ends. Reading the local facts scans every process for Mixxx, which
  // on a busy or emulated machine can take longer than the interval; a timer that caught up on
  // every missed tick would then hold the tray's queue for ever, and the events with it.
  std::unique_ptr<OneShotTimer> refreshTimer;  // tray queue
  trayQueue.sync([&] {
    refreshTimer = trayQueue.oneShot([&] {
      ++refreshes;
      if (tray.snapshot) (void)buildMenu({*tray.snapshot, localFacts(clock)});
      refreshTimer->setAfter(0.1);
    });
    refreshTimer->setAfter(0.1);
  });
  ASSERT_TRUE(waitForTray([](const TrayView& view) { return view.snapshot.has_value(); }));
  const auto askedFor = [&](const std::string& name) -> std::optional<ApprovalRequest> {
    std::optional<ApprovalRequest> request;
    waitForTray([&](const TrayView& view) {
      for (const auto& r : view.asked)
        if (r.name == name) request = r;
      return request.has_value();
    });
    return request;
  };

  // 1. The tray answers from its queue, as its alert's button does.
  PairingPhone trayPhone(port, "Tray phone");
  const auto trayRequest = askedFor("Tray phone");
  ASSERT_TRUE(trayRequest) << log.text();
  trayQueue.async([&, id = trayRequest->id] {
    link->command(
        {"answer", std::to_string(id), "allow"}, [&](const std::optional<ControlReply>& reply) {
          trayUpdate([&](TrayView& view) { view.replies += reply && reply->exitCode == 0; });
        });
  });
  const auto trayKey = trayPhone.key();
  ASSERT_TRUE(trayKey) << log.text();

  // 2. The terminal: a typed line from the reader thread, through the main queue.
  {
    PairingPhone phone(port, "Terminal phone");
    ASSERT_TRUE(askedFor("Terminal phone")) << log.text();
    // The terminal's own question for this phone, not the one it asked for the first.
    ASSERT_TRUE(terminalLines.waitForPart("Phone \u201CTerminal phone\u201D"))
        << terminalLines.text();
    std::thread reader([&] { mainQueue.async([&terminal] { terminal.answerLine("y"); }); });
    reader.join();
    ASSERT_TRUE(phone.key()) << log.text() << terminalLines.text();
  }

  // 3. The desktop notification: a click on Allow, read by the notification client's thread.
  {
    PairingPhone phone(port, "Bubble phone");
    ASSERT_TRUE(askedFor("Bubble phone")) << log.text();
    const auto bubble = desktop.waitForBubble("Bubble phone");
    ASSERT_TRUE(bubble);
    desktop.click(*bubble, "allow");
    ASSERT_TRUE(phone.key()) << log.text();
  }

  // The first phone plays: its MIDI reaches Mixxx from the Wi-Fi queue.
  trayPhone.socket().send(
      phone::signedPing(*trayKey, phone::PingKind::signedReplies, kEcho, 1, "Tray phone"));
  trayPhone.socket().send(phone::signedMidi(*trayKey, 1, 2, Bytes{0x90, 0x3C, 0x7F}));
  std::size_t arrived = 0;
  for (const auto end = SteadyClock::now() + kDeadline; arrived == 0 && SteadyClock::now() < end;) {
    wifiQueue.sync([&] { arrived = midi.toMixxx.size(); });
    if (arrived == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(arrived, 1u) << log.text();

  // Every front end heard of all three; the command line reads them from its own process.
  EXPECT_TRUE(waitForTray(
      [](const TrayView& view) { return view.approved.size() == 3 && view.replies == 1; }));
  std::string commandError;
  bool notRunning = false;
  const auto phones = sendControlCommand(socket, {"phones"}, commandError, notRunning);
  ASSERT_TRUE(phones) << commandError;
  EXPECT_EQ(phones->lines.size(), 3u);
  // The tray forgets them all: the command waits for the key store, off the tray's queue.
  trayQueue.async([&] {
    link->command({"forget", "--all"}, [&](const std::optional<ControlReply>& reply) {
      trayUpdate([&](TrayView& view) { view.replies += reply && reply->exitCode == 0; });
    });
  });
  EXPECT_TRUE(waitForTray([](const TrayView& view) {
    return view.replies == 2 && view.snapshot && view.snapshot->approvedPhones.empty();
  }));
  trayQueue.sync([&] { EXPECT_GT(refreshes, 0); });

  // The end of a run, as after sigwait: state saved, subscribers detached, the socket closed.
  const auto endRun = [&] {
    mainQueue.sync([&] {
      service->saveState();
      remotes.detachAll();
    });
    control.reset();
  };
  endRun();
  EXPECT_TRUE(waitForTray([](const TrayView& view) { return view.lost; }));
  // The tray looks for the service again from its queue, dropping the lost link there.
  trayQueue.sync([&] { attached = attach(); });
  EXPECT_FALSE(attached);
  // A service that comes back (systemd restarts it) on the same socket: the tray attaches again
  // and starts from a fresh snapshot.
  trayQueue.sync([&] {
    tray.snapshot.reset();
    tray.lost = false;
  });
  control = ControlServer::start(socket, controlHandler({*service, mainQueue, clock, {}}), error,
                                 remotes.subscriptions());
  ASSERT_TRUE(control) << error;
  remotes.setSend([server = control.get()](std::uint64_t id, std::string_view line) {
    server->send(id, line);
  });
  trayQueue.sync([&] { attached = attach(); });
  ASSERT_TRUE(attached);
  EXPECT_TRUE(waitForTray([](const TrayView& view) { return view.snapshot.has_value(); }));
  endRun();
  EXPECT_TRUE(waitForTray([](const TrayView& view) { return view.lost; }));
  trayQueue.sync([&] { refreshTimer.reset(); });
  trayQueue.sync([&] { link.reset(); });
  // What the service still has in flight on its queues lands before it goes.
  for (int round = 0; round < 2; ++round) {
    wifiQueue.sync([] {});
    mainQueue.sync([] {});
  }
  service.reset();
  for (int round = 0; round < 2; ++round) {
    wifiQueue.sync([] {});
    mainQueue.sync([] {});
  }
  mainQueue.sync([&] { notifier.reset(); });
}

}  // namespace
}  // namespace kavren
