/*
 * Stands in for a D-Bus session bus on a Unix socket in a fresh temporary folder, serving one
 * client at a time on a thread of its own. The thread accepts a client and runs the text login
 * exchange. It then splits the byte stream into messages and passes each method call to the
 * handler. reply(), error() and signal() may be called from the handler or from the test; each
 * takes the next serial and writes whole messages under the mutex. The mutex also guards the
 * current client descriptor, the login count and the stop flag, which the destructor uses to wake
 * and join the thread.
 */
#include "fakes/fake_session_bus.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>

namespace kavren::testing {

FakeSessionBus::FakeSessionBus(Handler handler)
    : socket_((dir_ / "bus").string()), handler_(std::move(handler)) {
  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
  // rejected too.
  if (socket_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 4) != 0) {
    throw std::runtime_error("cannot listen");
  }
  // The thread starts only once the socket is listening, so a client connecting right after
  // construction finds it ready.
  thread_ = std::thread([this] { run(); });
}

FakeSessionBus::~FakeSessionBus() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting the client down makes serve()'s recv return, and shutting the listener down makes
    // accept4 fail, so run() can return and join() cannot hang.
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

void FakeSessionBus::run() {
  for (;;) {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    {
      std::lock_guard lock(mutex_);
      // A client accepted while the destructor runs is dropped unserved.
      if (stopping_) return;
      client_ = client.get();
    }
    serve(client.get());
    std::lock_guard lock(mutex_);
    client_ = -1;
    if (stopping_) return;
  }
}

bool FakeSessionBus::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  const auto more = [&] {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    if (!more()) return false;
  }
  // A D-Bus client sends one NUL byte before its first line, so the command must begin at position
  // 1.
  if (buffer.find("AUTH EXTERNAL ") != 1) return false;
  buffer.erase(0, end + 2);
  write("OK 0123456789abcdef0123456789abcdef\r\n");
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    if (!more()) return false;
  }
  // Bytes after the BEGIN line stay in the buffer, because a client may send its first messages in
  // the same read.
  if (buffer.rfind("BEGIN", 0) != 0) return false;
  buffer.erase(0, end + 2);
  {
    std::lock_guard lock(mutex_);
    ++logins_;
  }
  for (;;) {
    bool broken = false;
    // Whole messages are taken off the front until none is complete; a stream reported broken ends
    // the session as a clean hang-up does.
    while (auto message = dbus::takeMessage(buffer, broken)) {
      if (message->type == dbus::Type::methodCall) handler_(*this, *message);
    }
    if (broken || !more()) return true;
  }
}

void FakeSessionBus::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // With no client connected, the bytes are dropped. Holding the lock for the whole loop keeps
  // messages from different threads from interleaving, and MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  if (client_ < 0) return;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void FakeSessionBus::reply(const dbus::Message& to, std::string_view sender,
                           std::string_view signature, std::string_view body) {
  dbus::Header header;
  header.type = dbus::Type::methodReturn;
  header.replySerial = to.serial;
  header.sender = sender;
  header.signature = signature;
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    // Serials begin after 1000, so the first message sent carries 1001, and error() and signal()
    // draw from the same counter.
    header.serial = ++serial_;
  }
  write(dbus::encode(header, body));
}

void FakeSessionBus::error(const dbus::Message& to, std::string_view sender,
                           std::string_view name) {
  dbus::Header header;
  header.type = dbus::Type::error;
  header.replySerial = to.serial;
  header.sender = sender;
  header.errorName = name;
  {
    std::lock_guard lock(mutex_);
    header.serial = ++serial_;
  }
  write(dbus::encode(header));
}

void FakeSessionBus::signal(std::string_view sender, std::string_view path,
                            std::string_view interface, std::string_view member,
                            std::string_view signature, std::string_view body) {
  dbus::Header header;
  header.type = dbus::Type::signal;
  header.sender = sender;
  header.path = path;
  header.interface = interface;
  header.member = member;
  header.signature = signature;
  {
    std::lock_guard lock(mutex_);
    header.serial = ++serial_;
  }
  write(dbus::encode(header, body));
}

void FakeSessionBus::hangUp() {
  std::lock_guard lock(mutex_);
  if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
}

int FakeSessionBus::logins() {
  std::lock_guard lock(mutex_);
  return logins_;
}

}  // namespace kavren::testing
