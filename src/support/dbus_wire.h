// The D-Bus wire protocol, as much of it as this program speaks to the user's session bus
// without a D-Bus library: the EXTERNAL login, messages in and out (little-endian out, either
// byte order in), and socket steps that each end at a deadline however much the peer sends.
// Used by the session-bus probe and the notification server's client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/unique_fd.h"

namespace kavren::dbus {

inline constexpr std::string_view kBusName = "org.freedesktop.DBus";
inline constexpr std::string_view kBusPath = "/org/freedesktop/DBus";

// When a blocking step gives up, on a clock's monotonic timeline.
class Deadline {
 public:
  Deadline(const Clock& clock, std::chrono::nanoseconds within)
      : clock_(&clock), until_(clock.monotonicNow() + within) {}
  // On the system's own monotonic clock.
  explicit Deadline(std::chrono::nanoseconds within);

  bool passed() const { return clock_->monotonicNow() >= until_; }
  std::chrono::nanoseconds remaining() const;
  // For poll(): whole milliseconds left, rounded up, 0 once passed.
  int pollMs() const;

 private:
  const Clock* clock_;
  Instant until_;
};

enum class Type : std::uint8_t { methodCall = 1, methodReturn = 2, error = 3, signal = 4 };
// Header flag: the caller wants no reply.
inline constexpr std::uint8_t kNoReplyExpected = 0x1;

// A message's header as written; empty fields are left out.
struct Header {
  Type type = Type::methodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
  std::string_view errorName;
  std::optional<std::uint32_t> replySerial;
  std::string_view destination;
  std::string_view sender;
  std::string_view signature;
};

// Little-endian marshalling. Offsets count from the writer's start, which must sit at an
// 8-byte boundary of the message (as a body does).
class Writer {
 public:
  void align(std::size_t n);
  void byte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value);
  void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
  void string(std::string_view text);
  void signature(std::string_view text);
  // An array: begin() gives the place of its length, end() fills it in. `elementAlign` is
  // the alignment of its element type (8 for dictionary entries).
  std::size_t beginArray(std::size_t elementAlign);
  void endArray(std::size_t lengthAt, std::size_t elementAlign);
  void stringArray(const std::vector<std::string>& items);
  std::size_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

std::string encode(const Header& header, std::string_view body = {});

// A received message. `serial` is the sender's; the bus sets `sender` on everything it routes.
struct Message {
  Type type = Type::methodCall;
  bool little = true;
  std::uint32_t serial = 0;
  std::optional<std::uint32_t> replySerial;
  std::string path;
  std::string interface;
  std::string member;
  std::string errorName;
  std::string destination;
  std::string sender;
  std::string signature;
  std::string body;
};

// Reading a body, in the message's byte order. Every read is bounds-checked: a short or
// malformed body reads as nothing.
class Reader {
 public:
  Reader(std::string_view bytes, bool little) : bytes_(bytes), little_(little) {}
  explicit Reader(const Message& message) : Reader(message.body, message.little) {}
  bool align(std::size_t n);
  std::optional<std::uint8_t> byte();
  std::optional<std::uint32_t> u32();
  std::optional<std::string_view> string();
  std::optional<std::string_view> signature();
  std::optional<std::vector<std::string>> stringArray();
  std::size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  bool little_;
  std::size_t pos_ = 0;
};

// The whole message at the front of `buffer`, taken out of it; nothing while it is
// incomplete. Sets `broken` for what cannot be a message (then the stream is lost).
std::optional<Message> takeMessage(std::string& buffer, bool& broken);

bool waitFor(int fd, short events, const Deadline& deadline);
bool sendAll(int fd, std::string_view bytes, const Deadline& deadline);
// Appends what arrives to `buffer`. False at an error, at the end, and once the deadline has
// passed, however much is still arriving.
bool receiveSome(int fd, std::string& buffer, const Deadline& deadline);

// A connection to a bus, logged in as this process's user but before BEGIN.
struct Login {
  enum class Outcome { unreachable, failed, ok } outcome = Outcome::unreachable;
  UniqueFd fd;         // non-blocking, close-on-exec
  std::string buffer;  // what came after the bus's OK line
};
// `socket` as sessionBusSockets gives it (a leading '\0' for an abstract name).
Login login(const std::string& socket, const Deadline& deadline);

}  // namespace kavren::dbus
