// The tool's one UDP socket, connected to the bridge: the kernel then delivers only the
// bridge's datagrams to us and reports "port unreachable" as a refused receive. The only file
// of the tool that makes socket calls.
// Never blocks beyond the timeout it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "phone_crypto.h"

namespace kavren::phone {

class UdpLink {
 public:
  struct Opened;
  // Resolves host (a name or an address, IPv4 or IPv6) and connects a socket to it.
  static Opened open(const std::string& host, std::uint16_t port);

  UdpLink(UdpLink&& other) noexcept;
  UdpLink& operator=(UdpLink&&) = delete;
  UdpLink(const UdpLink&) = delete;
  ~UdpLink();

  // False with error() set when the kernel refuses the datagram.
  bool send(ByteView datagram);

  enum class Received {
    datagram,  // `into` holds one datagram
    timedOut,
    interrupted,  // a signal arrived
    refused,      // an earlier datagram met a closed port (nothing listens there)
    failed,       // error() says why
  };
  Received receive(Bytes& into, double timeoutSeconds);

  // The bridge's address as "192.168.1.20:21928" or "[fe80::1%wlan0]:21928".
  const std::string& peer() const { return peer_; }
  const std::string& error() const { return error_; }

 private:
  UdpLink(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

  int fd_ = -1;
  std::string peer_;
  std::string error_;
};

struct UdpLink::Opened {
  std::optional<UdpLink> link;
  std::string error;
};

}  // namespace kavren::phone
