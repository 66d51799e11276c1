// Front ends in other processes (the tray), each behind one subscription of the control socket:
// attached to the service while their connection lasts, told what every front end is told, as
// lines of service_wire.h. Subscriptions open and close on the control socket's thread; the
// front ends live on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "service/control_server.h"
#include "service/service.h"
#include "support/queue.h"

namespace kavren {

class RemoteFrontEnds {
 public:
  using Send = std::function<void(std::uint64_t id, std::string_view line)>;

  // `log`: where a tray's coming and going is written.
  RemoteFrontEnds(Service& service, Queue& mainQueue,
                  std::function<void(std::string_view)> log = nullptr);
  ~RemoteFrontEnds();
  RemoteFrontEnds(const RemoteFrontEnds&) = delete;
  RemoteFrontEnds& operator=(const RemoteFrontEnds&) = delete;

  // For ControlServer::start. `send` must reach the server that start() returns; lines sent
  // before it exists are dropped, which the subscriber cannot tell from a fresh attach.
  ControlServer::Subscriptions subscriptions();
  void setSend(Send send);

  // Main queue: every subscriber detached, before the server goes.
  void detachAll();

 private:
  class Remote;
  void open(std::uint64_t id, std::string who);
  void close(std::uint64_t id);

  Service& service_;
  Queue& mainQueue_;
  std::function<void(std::string_view)> log_;
  Send send_;                                                 // main queue
  std::map<std::uint64_t, std::unique_ptr<Remote>> remotes_;  // main queue
};

}  // namespace kavren
