// The Wi-Fi side of the program and nothing else, for the live DNS-SD test: it opens the UDP
// listener through UdpNetwork (on the port given, 0 for any), advertises it as the bridge
// does, answers every datagram with "echo: " and the datagram, and logs on standard output
// until SIGINT or SIGTERM, then tears everything down and exits 0.
// Usage: kavren_advertise_check [port]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "link/link_v2.h"
#include "link/link_v3.h"
#include "support/serial_queue.h"
#include "wifi/udp_network.h"

namespace {

void say(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

void serve(const std::shared_ptr<kavren::Connection>& connection) {
  connection->receive(
      [connection](std::optional<kavren::Bytes> data, std::optional<std::string> error) {
        if (data) {
          say("datagram from " + connection->endpoint().text + " (" + std::to_string(data->size()) +
              " bytes)");
          kavren::Bytes reply{'e', 'c', 'h', 'o', ':', ' '};
          reply.insert(reply.end(), data->begin(), data->end());
          connection->send(reply);
        }
        if (!error) serve(connection);
      });
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);

  // Blocked before any thread starts, so every thread leaves the signals to sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  {
    kavren::SerialQueue queue("kavren.wifi");
    kavren::UdpNetwork network(
        queue, say, kavren::UdpNetwork::Options{.portOverride = port, .advertise = true});
    auto made = network.makeListener(21928);
    if (!made.listener) {
      say("Wi-Fi: could not start — " + made.error);
      return 1;
    }
    const std::uint16_t bound = *network.boundPort();
    say("port " + std::to_string(bound));
    made.listener->setService(
        {"_kavren._udp",
         {{std::string(kavren::LinkV2::txtKey), std::string(kavren::LinkV2::txtVersion)},
          {std::string(kavren::LinkV3::txtKey), std::string(kavren::LinkV3::txtVersion)}}});
    made.listener->setStateHandler(
        [bound](kavren::Listener::State state, const std::string& error) {
          if (state == kavren::Listener::State::ready)
            say("Wi-Fi: listening on UDP " + std::to_string(bound));
          if (state == kavren::Listener::State::failed) say("Wi-Fi: listener failed — " + error);
        });
    made.listener->setNewConnectionHandler([](std::shared_ptr<kavren::Connection> connection) {
      connection->start();
      serve(connection);
    });
    made.listener->start();

    int received = 0;
    sigwait(&stopSignals, &received);
    say("stopping");
  }
  say("stopped");
  return 0;
}
