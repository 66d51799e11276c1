// A front end's line to the service in another process: a subscription whose events arrive as
// tasks on the front end's queue, and commands, each on a connection of its own, sent from a
// thread of the link's so that a slow command (forgetting phones waits for the key store) never
// holds the front end's loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/queue.h"
#include "wire/control_socket.h"
#include "wire/service_wire.h"

namespace kavren {

class ServiceLink {
 public:
  using OnEvent = std::function<void(const wire::Event&)>;

  // Subscribes as `who` ("tray"). Events go to `onEvent` and the end of the link (the service
  // quit or died) to `onLost`, both as tasks on `queue`, never after the link is destroyed.
  // Nothing, with `error` set, when no service answers.
  static std::unique_ptr<ServiceLink> open(const std::filesystem::path& socket,
                                           const std::string& who, Queue& queue, OnEvent onEvent,
                                           std::function<void()> onLost, std::string& error);
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // Sends a command; `done`, when given, gets the reply on the queue (nothing when the service
  // could not be reached).
  void command(std::vector<std::string> words,
               std::function<void(const std::optional<ControlReply>&)> done = nullptr);

 private:
  struct State;
  explicit ServiceLink(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Whether a service answers on `socket` now.
bool serviceAnswers(const std::filesystem::path& socket);

}  // namespace kavren
