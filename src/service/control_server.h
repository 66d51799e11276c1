// The running program's side of the control socket (control_socket.h has the protocol): one
// thread that serves every connection without blocking, each under a deadline, workers that run
// the commands, and the subscribers' queued lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/control_socket.h"

namespace kavren {

// How long a control connection may take (ControlServer), for tests to shorten.
struct ControlLimits {
  // A command's connection: to send its line, and again to take its reply once the command
  // has run. A client that trickles bytes or does not read is closed when it runs out.
  int exchangeMilliseconds = 5000;
  // A subscriber whose socket takes nothing of what waits for it this long is dropped; it
  // attaches again and starts from a fresh snapshot.
  int stallMilliseconds = 5000;
};

class ControlServer {
 public:
  // Runs on one of the server's workers, several commands at once; may block (on the main
  // queue), never on the Wi-Fi queue.
  using Handler = std::function<ControlReply(const std::vector<std::string>& words)>;

  // Front ends in other processes. `opened` runs on the server's thread when a client sends
  // "subscribe …" (false refuses it); `closed` once its connection is gone.
  struct Subscriptions {
    std::function<bool(std::uint64_t id, const std::vector<std::string>& words)> opened;
    std::function<void(std::uint64_t id)> closed;
  };

  using Limits = ControlLimits;

  // Listens at `socketPath`, replacing a dead run's socket, on a thread of its own; commands
  // run on workers of its own. Nothing, with `error` set, when the folder is unsafe or the
  // socket cannot be made.
  static std::unique_ptr<ControlServer> start(const std::filesystem::path& socketPath,
                                              Handler handler, std::string& error,
                                              Subscriptions subscriptions = {}, Limits limits = {});

  // Any thread: queues `line` (with its '\n') for subscriber `id`. One that falls further than
  // maxBacklog behind is dropped, as is one that stops reading (Limits).
  void send(std::uint64_t id, std::string_view line);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Longest command line accepted; connections that send more are answered with a usage error.
  static constexpr std::size_t maxLine = 256;
  // Connections served at once; more are told that the program is busy.
  static constexpr std::size_t maxClients = 64;
  // Commands run at once; more wait for a worker (their connections are still served).
  static constexpr std::size_t workerCount = 4;
  // What a client may still send after its reply before it is closed.
  static constexpr std::size_t maxDrain = 4096;
  // Subscribers served at once, apart from the commands above.
  static constexpr std::size_t maxSubscribers = 16;
  static constexpr std::size_t maxBacklog = 1 << 20;

 private:
  struct State;
  explicit ControlServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kavren
