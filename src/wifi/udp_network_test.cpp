#include "wifi/udp_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/serial_queue.h"

namespace kavren {
namespace {

using namespace std::chrono_literals;

// Generous: these are deadlines for things that happen in microseconds, not waits, and must
// hold on a machine whose every core is busy.
constexpr auto kDeadline = 30s;

// A phone: a plain UDP socket on a loopback address.
class Phone {
 public:
  explicit Phone(int family = AF_INET) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_storage local{};
    socklen_t length = fill(local, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  }
  ~Phone() {
    if (fd_ >= 0) ::close(fd_);
  }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  void send(std::uint16_t to, const Bytes& datagram) {
    sockaddr_storage address{};
    socklen_t length = fill(address, to);
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&address), length),
              static_cast<ssize_t>(datagram.size()))
        << std::strerror(errno);
  }
  // Waits (up to the socket's receive timeout) for one datagram.
  std::optional<Bytes> receive() {
    Bytes buffer(65536);
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

 private:
  socklen_t fill(sockaddr_storage& storage, std::uint16_t port) const {
    if (family_ == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return sizeof v4;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    return sizeof v6;
  }

  int family_;
  int fd_ = -1;
  int port_ = 0;
};

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// `length` bytes that start with the magic byte and `type`, zeros after.
Bytes headed(std::uint8_t type, std::size_t length) {
  Bytes bytes(length, 0);
  bytes[0] = 0x4D;
  bytes[1] = type;
  return bytes;
}

// A datagram that may be a phone's frame (a legacy bye carries anything after its two bytes),
// so that it can open a connection; `s` follows the head.
Bytes frame(const std::string& s) {
  Bytes bytes = headed(0x7F, 2 + s.size());
  std::copy(s.begin(), s.end(), bytes.begin() + 2);
  return bytes;
}

// What the listener and its connections reported, written on the Wi-Fi queue and read by
// the test thread.
struct Seen {
  struct Peer {
    std::shared_ptr<Connection> connection;
    std::vector<Bytes> datagrams;
    std::vector<Connection::State> states;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Listener::State> listenerStates;
  std::vector<Peer> peers;  // in the order the connections were made

  template <class Predicate>
  bool waitFor(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return done(*this); });
  }
  template <class Work>
  void update(Work work) {
    {
      std::lock_guard guard(mutex);
      work(*this);
    }
    changed.notify_all();
  }
  std::size_t datagramCount() {
    std::size_t count = 0;
    for (auto& peer : peers) count += peer.datagrams.size();
    return count;
  }
};

class UdpNetworkTest : public ::testing::Test {
 protected:
  // Opens a listener on an ephemeral port. With `keepReceiving` each connection gets a
  // receive loop like the bridge's; without, the test arms receives itself.
  void listen(bool keepReceiving = true) {
    auto made = network.makeListener(21928);
    ASSERT_TRUE(made.listener) << made.error;
    listener = made.listener;
    port = *network.boundPort();
    listener->setStateHandler([this](Listener::State state, const std::string&) {
      seen.update([&](Seen& s) { s.listenerStates.push_back(state); });
    });
    listener->setNewConnectionHandler(
        [this, keepReceiving](std::shared_ptr<Connection> connection) {
          EXPECT_TRUE(queue.isCurrent());
          std::size_t index = 0;
          seen.update([&](Seen& s) {
            index = s.peers.size();
            s.peers.push_back({connection, {}, {}});
          });
          std::weak_ptr<Connection> weak = connection;
          connection->setStateHandler([this, index](Connection::State state, const std::string&) {
            seen.update([&](Seen& s) { s.peers[index].states.push_back(state); });
          });
          connection->start();
          if (keepReceiving) receiveLoop(connection, index);
        });
    listener->start();
    ASSERT_TRUE(seen.waitFor([](Seen& s) { return !s.listenerStates.empty(); }));
    EXPECT_EQ(seen.listenerStates.front(), Listener::State::ready);
  }

  void receiveLoop(std::shared_ptr<Connection> connection, std::size_t index) {
    connection->receive(
        [this, connection, index](std::optional<Bytes> data, std::optional<std::string> error) {
          EXPECT_TRUE(queue.isCurrent());
          if (data)
            seen.update([&](Seen& s) { s.peers[index].datagrams.push_back(std::move(*data)); });
          if (!error) receiveLoop(connection, index);
        });
  }

  std::shared_ptr<Connection> peer(std::size_t index) {
    std::lock_guard guard(seen.mutex);
    return seen.peers.at(index).connection;
  }

  // Declared first so that it outlives the network, as the bridge's queue does.
  SerialQueue queue{"kavren.wifi"};
  Seen seen;
  // Written on the queue only; the one line is the receive buffer notice, on a system whose
  // limit is below what the socket asks for.
  std::vector<std::string> logged;
  UdpNetwork network{queue, [this](std::string_view line) { logged.emplace_back(line); },
                     UdpNetwork::Options{.portOverride = 0, .advertise = false}};
  std::shared_ptr<Listener> listener;
  std::uint16_t port = 0;
};

TEST_F(UdpNetworkTest, EachPhoneGetsOneConnectionWithItsDatagramsWholeAndInOrder) {
  listen();
  Phone a, b;
  // In bursts, so that the listener's receive buffer never overflows on a slow machine:
  // loss here would be the kernel's, not ours.
  constexpr int kEach = 200;
  constexpr int kBurst = 20;
  for (int i = 0; i < kEach; ++i) {
    a.send(port, frame("a" + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x')));
    b.send(port, frame("b" + std::to_string(i)));
    if ((i + 1) % kBurst == 0) {
      const std::size_t expected = 2 * static_cast<std::size_t>(i + 1);
      ASSERT_TRUE(seen.waitFor([&](Seen& s) { return s.datagramCount() == expected; }));
    }
  }

  std::lock_guard guard(seen.mutex);
  ASSERT_EQ(seen.peers.size(), 2u);
  for (auto& peer : seen.peers) {
    const std::string name =
        peer.connection->endpoint().text == "127.0.0.1:" + std::to_string(a.port()) ? "a" : "b";
    const Phone& phone = name == "a" ? a : b;
    EXPECT_EQ(peer.connection->endpoint().text, "127.0.0.1:" + std::to_string(phone.port()));
    EXPECT_EQ(peer.connection->endpoint().host, "127.0.0.1");
    ASSERT_EQ(peer.datagrams.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      const std::string expected =
          name + std::to_string(i) +
          (name == "a" ? std::string(static_cast<std::size_t>(i), 'x') : "");
      EXPECT_EQ(peer.datagrams[i], frame(expected)) << name << " #" << i;
    }
  }
}

TEST_F(UdpNetworkTest, RepliesReachThePhoneTheConnectionBelongsTo) {
  listen();
  Phone a, b;
  a.send(port, frame("from a"));
  b.send(port, frame("from b"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.datagramCount() == 2; }));
  queue.sync([&] {
    for (auto& p : seen.peers) p.connection->send(frame("to " + p.connection->endpoint().text));
  });
  EXPECT_EQ(a.receive(), frame("to 127.0.0.1:" + std::to_string(a.port())));
  EXPECT_EQ(b.receive(), frame("to 127.0.0.1:" + std::to_string(b.port())));
  // A send from another thread is carried over to the queue and still leaves.
  auto toA =
      peer(0)->endpoint().text == "127.0.0.1:" + std::to_string(a.port()) ? peer(0) : peer(1);
  toA->send(frame("again"));
  EXPECT_EQ(a.receive(), frame("again"));
}

TEST_F(UdpNetworkTest, CancelReportsCancelledLaterAndTheNextDatagramBringsANewConnection) {
  listen();
  Phone a;
  a.send(port, frame("one"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.datagramCount() == 1; }));
  auto first = peer(0);
  queue.sync([&] {
    first->cancel();
    std::lock_guard guard(seen.mutex);
    EXPECT_TRUE(std::find(seen.peers[0].states.begin(), seen.peers[0].states.end(),
                          Connection::State::cancelled) == seen.peers[0].states.end())
        << "cancelled was reported inside cancel()";
  });
  ASSERT_TRUE(seen.waitFor([](Seen& s) {
    return !s.peers[0].states.empty() && s.peers[0].states.back() == Connection::State::cancelled;
  }));

  a.send(port, frame("two"));
  ASSERT_TRUE(seen.waitFor(
      [](Seen& s) { return s.peers.size() == 2 && s.peers[1].datagrams.size() == 1; }));
  std::lock_guard guard(seen.mutex);
  EXPECT_NE(seen.peers[1].connection, first);
  EXPECT_EQ(seen.peers[1].connection->endpoint().text, first->endpoint().text);
  EXPECT_EQ(seen.peers[1].datagrams[0], frame("two"));
  EXPECT_EQ(seen.peers[0].datagrams.size(), 1u);
  EXPECT_EQ(std::count(seen.peers[0].states.begin(), seen.peers[0].states.end(),
                       Connection::State::cancelled),
            1);
}

// The queue's thread sleeps in the socket's receive while nothing is due: work from other
// threads, and timers, must still end that sleep, and the datagrams that wake it never reach a
// connection.
TEST_F(UdpNetworkTest, WorkAndTimersReachTheQueueWhileItWaitsForDatagrams) {
  listen();
  Phone a;
  a.send(port, frame("one"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.datagramCount() == 1; }));

  // Each of these finds the thread asleep in the socket, or about to be.
  for (int i = 0; i < 200; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    queue.async([&] { ran.set_value(); });
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready) << "post " << i;
  }
  // Timers set from the queue, near and far enough that the thread first waits in the socket.
  for (double seconds : {0.001, 0.015, 0.05}) {
    std::promise<void> fired;
    auto done = fired.get_future();
    const auto start = std::chrono::steady_clock::now();
    queue.async([&] { queue.asyncAfter(seconds, [&] { fired.set_value(); }); });
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready) << seconds;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(seconds));
  }

  a.send(port, frame("two"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.datagramCount() == 2; }));
  std::lock_guard guard(seen.mutex);
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_EQ(seen.peers[0].datagrams[1], frame("two"));
}

TEST_F(UdpNetworkTest, ASecondCopyOnTheSamePortIsRefusedWithTheSystemsReason) {
  listen();
  UdpNetwork second{queue, [](std::string_view) {},
                    UdpNetwork::Options{.portOverride = port, .advertise = false}};
  auto made = second.makeListener(21928);
  EXPECT_FALSE(made.listener);
  EXPECT_EQ(made.error, "Address already in use");

  // The first copy keeps every datagram.
  Phone a;
  a.send(port, frame("still mine"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.datagramCount() == 1; }));
}

TEST_F(UdpNetworkTest, EmptyAndLargestDatagramsArriveWhole) {
  listen();
  Phone a;
  Bytes largest(65507);  // the most one IPv4 datagram can carry
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
  // Once the endpoint has a connection, every datagram reaches it, whatever it holds.
  a.send(port, frame("first"));
  a.send(port, {});
  a.send(port, largest);
  a.send(port, frame("after"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.datagramCount() == 4; }));
  std::lock_guard guard(seen.mutex);
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_EQ(seen.peers[0].datagrams[1], Bytes{});
  EXPECT_EQ(seen.peers[0].datagrams[2], largest);
  EXPECT_EQ(seen.peers[0].datagrams[3], frame("after"));
}

TEST_F(UdpNetworkTest, AConnectionNobodyReadsKeepsOnlyItsNewestDatagrams) {
  listen(/*keepReceiving=*/false);
  Phone flooder, marker;
  const int sent = static_cast<int>(UdpNetwork::kMaxQueuedDatagrams) + 10;
  for (int i = 0; i < sent; ++i) flooder.send(port, frame(std::to_string(i)));
  // The socket hands datagrams over in arrival order, so once the marker's connection
  // exists every flood datagram has been queued.
  marker.send(port, frame("marker"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.peers.size() == 2; }));

  auto connection = peer(0);
  std::vector<Bytes> drained;
  std::mutex mutex;
  std::condition_variable done;
  std::function<void()> arm = [&] {
    connection->receive([&](std::optional<Bytes> data, std::optional<std::string>) {
      std::lock_guard guard(mutex);
      drained.push_back(std::move(*data));
      done.notify_all();
      if (drained.size() < UdpNetwork::kMaxQueuedDatagrams) arm();
    });
  };
  queue.async(arm);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, kDeadline,
                            [&] { return drained.size() == UdpNetwork::kMaxQueuedDatagrams; }));
  EXPECT_EQ(drained.front(), frame("10"));
  EXPECT_EQ(drained.back(), frame(std::to_string(sent - 1)));
}

TEST_F(UdpNetworkTest, IPv6PhonesAreShownInBracketsAndIPv4PhonesAsPlainIPv4) {
  listen();
  Phone v6(AF_INET6);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  Phone v4;
  v6.send(port, frame("six"));
  v4.send(port, frame("four"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.datagramCount() == 2; }));
  std::map<std::string, std::optional<std::string>> hosts;
  {
    std::lock_guard guard(seen.mutex);
    for (auto& p : seen.peers) hosts[p.connection->endpoint().text] = p.connection->endpoint().host;
  }
  EXPECT_EQ(hosts["[::1]:" + std::to_string(v6.port())], "::1");
  EXPECT_EQ(hosts["127.0.0.1:" + std::to_string(v4.port())], "127.0.0.1");
}

TEST_F(UdpNetworkTest, OnlyWhatMayBeAPhonesFrameOpensAConnection) {
  listen();
  Phone stranger;
  // Not one of these opens a connection: not the magic byte, too short, a type no phone
  // sends, a signed ping and a pair commit a byte short of their minimum.
  const std::vector<Bytes> refused = {
      {}, text("hello"), {0x4D}, headed(0x02, 10), headed(0x21, 29), headed(0x24, 41),
  };
  for (const Bytes& datagram : refused) stranger.send(port, datagram);
  const Bytes commit = headed(0x24, 42);
  stranger.send(port, commit);
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.datagramCount() == 1; }));
  // The connection that exists now takes everything, the refused datagrams too.
  for (const Bytes& datagram : refused) stranger.send(port, datagram);
  ASSERT_TRUE(seen.waitFor([&](Seen& s) { return s.datagramCount() == 1 + refused.size(); }));
  std::lock_guard guard(seen.mutex);
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_EQ(seen.peers[0].datagrams.front(), commit);
  EXPECT_EQ(seen.peers[0].datagrams.back(), refused.back());
}

TEST_F(UdpNetworkTest, ANewConnectionIsHeldToABudgetSoOneSourceCannotFloodTheQueue) {
  listen();
  Phone flooder, marker;
  constexpr int kSent = 3000;
  for (int i = 0; i < kSent; ++i) flooder.send(port, frame(std::to_string(i)));
  // Datagrams leave the socket in arrival order: once the marker is in, the flood is done.
  marker.send(port, frame("marker"));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.peers.size() == 2; }));
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.peers[1].datagrams.size() == 1; }));
  std::lock_guard guard(seen.mutex);
  const auto& flood = seen.peers[0].datagrams;
  // A burst goes through whole and in order; the rest of a flood does not. (With a small
  // system receive buffer the kernel drops some of the burst too, so only its start counts.)
  ASSERT_GE(flood.size(), 100u);
  EXPECT_LT(flood.size(), static_cast<std::size_t>(kSent));
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(flood[i], frame(std::to_string(i)));
}

// Whether the line is due depends on this machine's limit, read here the way the kernel
// applies it.
TEST_F(UdpNetworkTest, TellsOnceHowToRaiseTheLimitWhenTheSystemGrantsASmallerReceiveBuffer) {
  listen();
  long limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  if (limit == 0) GTEST_SKIP() << "net.core.rmem_max is not readable here";
  std::vector<std::string> lines;
  queue.sync([&] { lines = logged; });
  if (limit >= 4 * 1024 * 1024) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("KB receive buffer of the 4096 KB asked"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("sudo sysctl -w net.core.rmem_max=4194304"), std::string::npos)
        << lines[0];
  }
}

TEST(DescribeEndpoint, TextAndHostOfEachAddressKind) {
  const unsigned loopbackIndex = if_nametoindex("lo");
  ASSERT_NE(loopbackIndex, 0u);
  struct Case {
    const char* address;
    unsigned scope;
    const char* text;
    const char* host;
  };
  const Case cases[] = {
      {"192.168.1.20", 0, "192.168.1.20:53012", "192.168.1.20"},
      {"::ffff:192.168.1.20", 0, "192.168.1.20:53012", "192.168.1.20"},
      {"::ffff:127.0.0.1", 0, "127.0.0.1:53012", "127.0.0.1"},
      {"::1", 0, "[::1]:53012", "::1"},
      {"2001:db8::5", 0, "[2001:db8::5]:53012", "2001:db8::5"},
      {"fe80::1", loopbackIndex, "[fe80::1%lo]:53012", "fe80::1%lo"},
      {"fe80::1", 4000000, "[fe80::1%4000000]:53012", "fe80::1%4000000"},
  };
  Endpoint reused;
  for (const auto& c : cases) {
    sockaddr_storage storage{};
    if (std::strchr(c.address, ':') == nullptr) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(53012);
      ASSERT_EQ(inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(53012);
      v6.sin6_scope_id = c.scope;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
    }
    const Endpoint endpoint = describeEndpoint(reinterpret_cast<const sockaddr*>(&storage));
    EXPECT_EQ(endpoint.text, c.text) << c.address;
    EXPECT_EQ(endpoint.host, c.host) << c.address;
    // Written over the previous case's strings, as for each sender the bridge is asked about.
    describeEndpointInto(reinterpret_cast<const sockaddr*>(&storage), reused);
    EXPECT_EQ(reused.text, c.text) << c.address;
    EXPECT_EQ(reused.host, c.host) << c.address;
  }
}

// A loopback source is this machine only when the datagram came in on the loopback
// interface; through a veth or a LAN card it is forged and dropped before anything sees it.
TEST(LoopbackSource, BelievedOnlyFromTheLoopbackInterface) {
  constexpr int kLo = 1, kVeth = 7, kUnknown = -1;
  struct Case {
    const char* address;
    int arrivedOn;
    bool believed;
  };
  const Case cases[] = {
      {"127.0.0.1", kLo, true},
      {"127.0.0.1", kVeth, false},
      {"127.1.2.3", kVeth, false},
      {"::ffff:127.0.0.1", kLo, true},
      {"::ffff:127.0.0.1", kVeth, false},
      {"::ffff:127.9.9.9", kUnknown, false},
      {"::1", kLo, true},
      {"::1", kVeth, false},
      {"192.168.1.20", kVeth, true},
      {"::ffff:192.168.1.20", kVeth, true},
      {"::ffff:128.0.0.1", kVeth, true},
      {"2001:db8::5", kUnknown, true},
      {"fe80::1", kVeth, true},
  };
  for (const auto& c : cases) {
    sockaddr_storage storage{};
    if (std::strchr(c.address, ':') == nullptr) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
    }
    EXPECT_EQ(sourceFitsInterface(reinterpret_cast<const sockaddr*>(&storage), c.arrivedOn, kLo),
              c.believed)
        << c.address << " on " << c.arrivedOn;
  }
}

}  // namespace
}  // namespace kavren
