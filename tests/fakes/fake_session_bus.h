// A session bus in the test's own process, on a Unix socket: it logs a client in, hands each
// method call it receives to the test's handler on its own thread, and lets the test send the
// client anything, with any sender (which is how a forged signal from another connection
// reaches the client through a real bus). One client at a time; after a client hangs up, the
// next may connect.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/temp_dir.h"
#include "support/dbus_wire.h"
#include "support/unique_fd.h"

namespace kavren::testing {

class FakeSessionBus {
 public:
  // Gets every method call; may answer it with reply() or error() (on the bus's thread).
  using Handler = std::function<void(FakeSessionBus&, const dbus::Message&)>;

  explicit FakeSessionBus(Handler handler);
  ~FakeSessionBus();

  const std::string& socket() const { return socket_; }

  void reply(const dbus::Message& to, std::string_view sender, std::string_view signature,
             std::string_view body);
  void error(const dbus::Message& to, std::string_view sender, std::string_view name);
  // A signal to the client, as the bus would route it from `sender`.
  void signal(std::string_view sender, std::string_view path, std::string_view interface,
              std::string_view member, std::string_view signature, std::string_view body);
  // Hangs up on the client, as a bus that goes away.
  void hangUp();
  // Clients logged in so far.
  int logins();

 private:
  void run();
  bool serve(int fd);
  void write(std::string_view bytes);

  TempDir dir_{"bus"};
  std::string socket_;
  Handler handler_;
  UniqueFd listener_;
  std::mutex mutex_;
  int client_ = -1;
  int logins_ = 0;
  std::uint32_t serial_ = 1000;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavren::testing
