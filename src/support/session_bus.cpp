#include "support/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/unique_fd.h"

namespace kavren {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kBusName = "org.freedesktop.DBus";
constexpr std::string_view kBusPath = "/org/freedesktop/DBus";
// Far more than any answer to the three calls; a bus that sends more is not understood.
constexpr std::size_t kLongestMessage = 1 << 20;

enum : std::uint8_t { kMethodCall = 1, kMethodReturn = 2 };
enum : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kReplySerial = 5,
  kDestination = 6,
  kSignature = 8
};
enum : std::uint32_t { kHelloSerial = 1, kOwnerSerial = 2, kActivatableSerial = 3 };

// A D-Bus address value with its %xx escapes undone; nothing when an escape is broken.
std::optional<std::string> unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const std::string hex(value.substr(i + 1, 2));
    char* end = nullptr;
    const long byte = std::strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// Little-endian marshalling, offsets counted from the start of the message.
class Writer {
 public:
  void align(std::size_t n) {
    while (bytes_.size() % n) bytes_.push_back('\0');
  }
  void byte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value) {
    align(4);
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void string(std::string_view text) {
    u32(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
    byte(0);
  }
  void signature(std::string_view text) {
    byte(static_cast<std::uint8_t>(text.size()));
    bytes_.append(text);
    byte(0);
  }
  void field(std::uint8_t code, std::string_view type, std::string_view value) {
    align(8);
    byte(code);
    signature(type);
    if (type == "g") {
      signature(value);
    } else {
      string(value);
    }
  }
  void patchU32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(value >> (8 * i));
  }
  std::size_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// A call to the bus itself, with at most one string argument.
std::string busCall(std::uint32_t serial, std::string_view member,
                    std::optional<std::string_view> argument = std::nullopt) {
  Writer body;
  if (argument) body.string(*argument);
  Writer message;
  message.byte('l');
  message.byte(kMethodCall);
  message.byte(0);
  message.byte(1);
  message.u32(static_cast<std::uint32_t>(body.size()));
  message.u32(serial);
  message.u32(0);  // the header fields' length, patched below
  message.field(kPath, "o", kBusPath);
  message.field(kInterface, "s", kBusName);
  message.field(kMember, "s", member);
  message.field(kDestination, "s", kBusName);
  if (argument) message.field(kSignature, "g", "s");
  message.patchU32(12, static_cast<std::uint32_t>(message.size() - 16));
  message.align(8);
  message.bytes().append(body.bytes());
  return std::move(message.bytes());
}

// Reading what the bus sends, in either byte order. Every read is bounds-checked: a short or
// malformed message reads as nothing.
class Reader {
 public:
  Reader(std::string_view bytes, bool little) : bytes_(bytes), little_(little) {}
  bool align(std::size_t n) {
    pos_ = (pos_ + n - 1) / n * n;
    return pos_ <= bytes_.size();
  }
  std::optional<std::uint8_t> byte() {
    if (pos_ + 1 > bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  std::optional<std::uint32_t> u32() {
    if (!align(4) || pos_ + 4 > bytes_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<std::uint8_t>(bytes_[pos_ + (little_ ? i : 3 - i)]);
      value |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    pos_ += 4;
    return value;
  }
  std::optional<std::string_view> string() {
    const auto length = u32();
    if (!length || pos_ + *length + 1 > bytes_.size()) return std::nullopt;
    const std::string_view text = bytes_.substr(pos_, *length);
    pos_ += *length + 1;
    return text;
  }
  std::optional<std::string_view> signature() {
    const auto length = byte();
    if (!length || pos_ + *length + 1 > bytes_.size()) return std::nullopt;
    const std::string_view text = bytes_.substr(pos_, *length);
    pos_ += *length + 1;
    return text;
  }
  std::size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  bool little_;
  std::size_t pos_ = 0;
};

struct Message {
  std::uint8_t type = 0;
  std::optional<std::uint32_t> replySerial;
  bool little = true;
  std::string body;
};

// The whole message at the front of `buffer`, taken out of it; nothing while it is incomplete.
// Sets `broken` for what cannot be a message.
std::optional<Message> takeMessage(std::string& buffer, bool& broken) {
  if (buffer.size() < 16) return std::nullopt;
  Message message;
  message.little = buffer[0] == 'l';
  if (!message.little && buffer[0] != 'B') {
    broken = true;
    return std::nullopt;
  }
  Reader fixed(std::string_view(buffer).substr(0, 16), message.little);
  fixed.u32();  // endianness, type, flags, version
  const auto bodyLength = fixed.u32();
  fixed.u32();  // serial
  const auto fieldsLength = fixed.u32();
  const std::size_t headerEnd = (16 + std::size_t{*fieldsLength} + 7) / 8 * 8;
  const std::size_t total = headerEnd + *bodyLength;
  if (*fieldsLength > kLongestMessage || total > kLongestMessage) {
    broken = true;
    return std::nullopt;
  }
  if (buffer.size() < total) return std::nullopt;
  message.type = static_cast<std::uint8_t>(buffer[1]);
  Reader fields(std::string_view(buffer).substr(0, 16 + *fieldsLength), message.little);
  fields.u32();
  fields.u32();
  fields.u32();
  fields.u32();
  while (fields.align(8) && fields.position() < 16 + *fieldsLength) {
    const auto code = fields.byte();
    const auto type = fields.signature();
    if (!code || !type) break;
    if (*type == "u") {
      const auto value = fields.u32();
      if (*code == kReplySerial) message.replySerial = value;
    } else if (*type == "s" || *type == "o") {
      fields.string();
    } else if (*type == "g") {
      fields.signature();
    } else {
      break;  // a field type these calls never bring; the reply serial comes first anyway
    }
  }
  message.body = buffer.substr(headerEnd, *bodyLength);
  buffer.erase(0, total);
  return message;
}

int remainingMs(SteadyClock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool waitFor(int fd, short events, SteadyClock::time_point until) {
  pollfd polled{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&polled, 1, remainingMs(until));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool sendAll(int fd, std::string_view bytes, SteadyClock::time_point until) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, until)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Appends what arrives to `buffer`; false at the deadline, an error or the end.
bool receiveSome(int fd, std::string& buffer, SteadyClock::time_point until) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd, POLLIN, until)) return false;
  }
}

bool listHolds(const Message& reply, std::string_view name) {
  Reader body(reply.body, reply.little);
  const auto length = body.u32();
  if (!length) return false;
  const std::size_t end = body.position() + *length;
  while (body.position() < end) {
    const auto entry = body.string();
    if (!entry) return false;
    if (*entry == name) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> sessionBusSockets(const char* address, const char* runtimeDir) {
  std::vector<std::string> sockets;
  if (address && *address) {
    std::string_view rest(address);
    while (!rest.empty()) {
      const std::string_view entry = rest.substr(0, rest.find(';'));
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
      if (entry.rfind("unix:", 0) != 0) continue;
      std::string_view keys = entry.substr(5);
      while (!keys.empty()) {
        const std::string_view pair = keys.substr(0, keys.find(','));
        keys.remove_prefix(std::min(keys.size(), pair.size() + 1));
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = pair.substr(0, equals);
        const auto value = unescaped(pair.substr(equals + 1));
        if (!value || value->empty()) continue;
        if (key == "path") sockets.push_back(*value);
        if (key == "abstract") sockets.push_back(std::string(1, '\0') + *value);
      }
    }
    return sockets;
  }
  if (runtimeDir && *runtimeDir) sockets.push_back(std::string(runtimeDir) + "/bus");
  return sockets;
}

std::optional<BusAnswer> busOffers(const std::string& socket, std::string_view name,
                                   std::chrono::milliseconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                             (socket[0] == '\0' ? 0 : 1));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    if (!waitFor(fd.get(), POLLOUT, until)) return BusAnswer::unknown;
  }

  // Logging in as the user this process runs as: the uid in hex of its decimal digits.
  std::string login(1, '\0');
  login += "AUTH EXTERNAL ";
  for (const char digit : std::to_string(::getuid())) {
    constexpr const char* kHex = "0123456789abcdef";
    login += kHex[static_cast<unsigned char>(digit) >> 4];
    login += kHex[static_cast<unsigned char>(digit) & 0xF];
  }
  login += "\r\n";
  if (!sendAll(fd.get(), login, until)) return BusAnswer::unknown;
  std::string buffer;
  std::size_t lineEnd;
  while ((lineEnd = buffer.find("\r\n")) == std::string::npos) {
    if (buffer.size() > 512 || !receiveSome(fd.get(), buffer, until)) return BusAnswer::unknown;
  }
  if (buffer.rfind("OK ", 0) != 0) return BusAnswer::unknown;
  buffer.erase(0, lineEnd + 2);

  const std::string calls = "BEGIN\r\n" + busCall(kHelloSerial, "Hello") +
                            busCall(kOwnerSerial, "NameHasOwner", name) +
                            busCall(kActivatableSerial, "ListActivatableNames");
  if (!sendAll(fd.get(), calls, until)) return BusAnswer::unknown;

  std::optional<bool> owned;
  std::optional<bool> activatable;
  while (!owned || !activatable) {
    bool broken = false;
    std::optional<Message> message = takeMessage(buffer, broken);
    if (broken) return BusAnswer::unknown;
    if (!message) {
      if (!receiveSome(fd.get(), buffer, until)) return BusAnswer::unknown;
      continue;
    }
    if (!message->replySerial) continue;  // a signal (NameAcquired)
    const bool answered = message->type == kMethodReturn;
    if (*message->replySerial == kOwnerSerial) {
      if (!answered) return BusAnswer::unknown;
      Reader body(message->body, message->little);
      const auto value = body.u32();
      if (!value) return BusAnswer::unknown;
      owned = *value != 0;
    } else if (*message->replySerial == kActivatableSerial) {
      if (!answered) return BusAnswer::unknown;
      activatable = listHolds(*message, name);
    }
  }
  return *owned || *activatable ? BusAnswer::yes : BusAnswer::no;
}

BusAnswer sessionBusOffers(std::string_view name, std::chrono::milliseconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  for (const std::string& socket :
       sessionBusSockets(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"))) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return BusAnswer::unknown;
    if (const auto answer = busOffers(socket, name, left)) return *answer;
  }
  return BusAnswer::no;
}

}  // namespace kavren
