// DNS-SD advertisement of the Wi-Fi listener through the Avahi daemon, so phones find the
// bridge without being given an address. It publishes one service under the computer's
// name, picks another name when that one is taken, and follows the daemon: absent at start,
// gone, or restarted, the service is published again as soon as the daemon is there.
//
// Avahi runs on its own thread (Avahi's threaded poll) so that D-Bus calls, which may block
// for seconds on a busy bus, never hold up datagrams on the Wi-Fi queue. A missing daemon is
// never an error: Wi-Fi works without the advertisement. This file and its .cpp are the only
// ones that see Avahi's headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "wifi/network.h"

namespace kavren {

class AvahiAdvertiser {
 public:
  // Called on Avahi's thread; the caller hands the line on to where it logs.
  using Log = std::function<void(std::string_view line)>;

  // Starts publishing at once, or as soon as the daemon appears. Returns none only when
  // Avahi's own event loop cannot be created (out of memory or threads).
  static std::unique_ptr<AvahiAdvertiser> start(ServiceAdvertisement service, std::uint16_t port,
                                                Log log);
  // Withdraws the service and stops Avahi's thread; `log` is not called once it returns.
  // Never called on Avahi's thread.
  ~AvahiAdvertiser();
  AvahiAdvertiser(const AvahiAdvertiser&) = delete;
  AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

  // Seconds between attempts to reach the system bus while it refuses us, or while its
  // socket cannot be watched for (a missing bus is otherwise waited for without a timer).
  static constexpr int kRetrySeconds = 2;

 private:
  struct Impl;
  explicit AvahiAdvertiser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavren
