/*
 * Speaks the D-Bus wire protocol over a Unix socket without a library. Writer builds little-endian
 * messages with the protocol's alignment, Reader walks received bytes in either byte order, and
 * takeMessage() cuts whole messages off the front of a receive buffer. login() connects,
 * authenticates with EXTERNAL and sends BEGIN. It hands back the socket and any bytes read past
 * the OK line. waitFor(), sendAll() and receiveSome() all take one Deadline, so each blocking step
 * of an exchange counts against the same limit.
 */
#include "support/dbus_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kavren::dbus {
namespace {

// Far more than any message this program exchanges; a bus that sends more is not understood.
constexpr std::size_t kLongestMessage = 1 << 20;

// The header field codes that encode() writes and takeMessage() reads.
enum : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8
};

// One system clock shared by every Deadline made without a clock of its own.
const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

void field(Writer& out, std::uint8_t code, char type, std::string_view value) {
  // An empty value writes no field at all, so callers leave unused header strings empty.
  if (value.empty()) return;
  // Each header field is a struct of a code byte and a variant, and structs start on an 8-byte
  // boundary.
  out.align(8);
  out.byte(code);
  out.signature(std::string_view(&type, 1));
  if (type == 'g') {
    out.signature(value);
  } else {
    out.string(value);
  }
}

}  // namespace

Deadline::Deadline(std::chrono::nanoseconds within) : Deadline(systemClock(), within) {}

std::chrono::nanoseconds Deadline::remaining() const {
  const auto left = until_ - clock_->monotonicNow();
  return left.count() < 0 ? std::chrono::nanoseconds{0} : left;
}

int Deadline::pollMs() const {
  const auto left = remaining();
  // Rounded up, so 0.5 ms left polls for 1 ms instead of 0, which would return at once; capped so
  // it fits an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

void Writer::align(std::size_t n) {
  while (bytes_.size() % n) bytes_.push_back('\0');
}

void Writer::u32(std::uint32_t value) {
  align(4);
  // Least significant byte first, matching the 'l' byte order that encode() declares.
  for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Writer::string(std::string_view text) {
  // A 4-byte length, the bytes, then a terminating NUL that the length does not count.
  u32(static_cast<std::uint32_t>(text.size()));
  bytes_.append(text);
  byte(0);
}

void Writer::signature(std::string_view text) {
  // A one-byte length, unlike string(), so only lengths up to 255 are represented.
  byte(static_cast<std::uint8_t>(text.size()));
  bytes_.append(text);
  byte(0);
}

std::size_t Writer::beginArray(std::size_t elementAlign) {
  u32(0);
  // Returns where the placeholder length sits, so endArray() can patch it once the elements are
  // written.
  const std::size_t lengthAt = bytes_.size() - 4;
  align(elementAlign);
  return lengthAt;
}

void Writer::endArray(std::size_t lengthAt, std::size_t elementAlign) {
  // The length counts the elements only, not the padding before the first.
  const std::size_t start = (lengthAt + 4 + elementAlign - 1) / elementAlign * elementAlign;
  const auto length = static_cast<std::uint32_t>(bytes_.size() - start);
  for (int i = 0; i < 4; ++i) bytes_[lengthAt + i] = static_cast<char>(length >> (8 * i));
}

void Writer::stringArray(const std::vector<std::string>& items) {
  const std::size_t at = beginArray(4);
  for (const std::string& item : items) string(item);
  endArray(at, 4);
}

std::string encode(const Header& header, std::string_view body) {
  Writer message;
  // Fixed header: byte order, message type, flags, protocol version 1, then body length and
  // serial.
  message.byte('l');
  message.byte(static_cast<std::uint8_t>(header.type));
  message.byte(header.flags);
  message.byte(1);
  message.u32(static_cast<std::uint32_t>(body.size()));
  message.u32(header.serial);
  const std::size_t fieldsAt = message.beginArray(8);
  field(message, kPath, 'o', header.path);
  field(message, kInterface, 's', header.interface);
  field(message, kMember, 's', header.member);
  field(message, kErrorName, 's', header.errorName);
  // The reply serial is the one numeric field, written by hand because field() writes only strings
  // and signatures.
  if (header.replySerial) {
    message.align(8);
    message.byte(kReplySerial);
    message.signature("u");
    message.u32(*header.replySerial);
  }
  field(message, kDestination, 's', header.destination);
  field(message, kSender, 's', header.sender);
  field(message, kSignature, 'g', header.signature);
  message.endArray(fieldsAt, 8);
  message.align(8);
  message.bytes().append(body);
  return std::move(message.bytes());
}

bool Reader::align(std::size_t n) {
  // Rounds pos_ up to a multiple of n, so pos_ 13 with n 8 becomes 16; false when that passes the
  // end.
  pos_ = (pos_ + n - 1) / n * n;
  return pos_ <= bytes_.size();
}

std::optional<std::uint8_t> Reader::byte() {
  if (pos_ + 1 > bytes_.size()) return std::nullopt;
  return static_cast<std::uint8_t>(bytes_[pos_++]);
}

std::optional<std::uint32_t> Reader::u32() {
  if (!align(4) || pos_ + 4 > bytes_.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // Big-endian input is read in reversed byte order, so value is built least significant byte
    // first in both cases.
    const auto b = static_cast<std::uint8_t>(bytes_[pos_ + (little_ ? i : 3 - i)]);
    value |= static_cast<std::uint32_t>(b) << (8 * i);
  }
  pos_ += 4;
  return value;
}

std::optional<std::string_view> Reader::string() {
  const auto length = u32();
  // There must be room for the text and its NUL, which pos_ steps over.
  if (!length || pos_ + *length + 1 > bytes_.size()) return std::nullopt;
  const std::string_view text = bytes_.substr(pos_, *length);
  pos_ += *length + 1;
  return text;
}

std::optional<std::string_view> Reader::signature() {
  const auto length = byte();
  if (!length || pos_ + *length + 1 > bytes_.size()) return std::nullopt;
  const std::string_view text = bytes_.substr(pos_, *length);
  pos_ += *length + 1;
  return text;
}

std::optional<std::vector<std::string>> Reader::stringArray() {
  const auto length = u32();
  // The array length counts bytes, not elements.
  if (!length || pos_ + *length > bytes_.size()) return std::nullopt;
  const std::size_t end = pos_ + *length;
  std::vector<std::string> items;
  while (pos_ < end) {
    const auto item = string();
    // A string that runs past the array's end fails the whole array.
    if (!item || pos_ > end) return std::nullopt;
    items.emplace_back(*item);
  }
  return items;
}

std::optional<Message> takeMessage(std::string& buffer, bool& broken) {
  // 16 bytes hold the fixed header and the fields array's length; fewer means waiting for more
  // data.
  if (buffer.size() < 16) return std::nullopt;
  Message message;
  message.little = buffer[0] == 'l';
  if (!message.little && buffer[0] != 'B') {
    // broken tells the caller the stream cannot be followed any further, unlike a bare nullopt,
    // which means incomplete.
    broken = true;
    return std::nullopt;
  }
  Reader fixed(std::string_view(buffer).substr(0, 16), message.little);
  fixed.u32();  // byte order, type, flags, version
  const auto bodyLength = fixed.u32();
  const auto serial = fixed.u32();
  const auto fieldsLength = fixed.u32();
  // Both lengths are bounded before any sum is made.
  if (*fieldsLength > kLongestMessage || *bodyLength > kLongestMessage) {
    broken = true;
    return std::nullopt;
  }
  // The body starts on the next 8-byte boundary after the fields: fieldsLength 61 gives headerEnd
  // (16 + 61 + 7) / 8 * 8 = 80.
  const std::size_t headerEnd = (16 + std::size_t{*fieldsLength} + 7) / 8 * 8;
  const std::size_t total = headerEnd + *bodyLength;
  if (total > kLongestMessage) {
    broken = true;
    return std::nullopt;
  }
  // A partial message stays in the buffer untouched until the next call.
  if (buffer.size() < total) return std::nullopt;
  message.type = static_cast<Type>(buffer[1]);
  message.serial = *serial;
  // This Reader ends at the fields array, so no field read can reach the padding or the body.
  Reader fields(std::string_view(buffer).substr(0, 16 + *fieldsLength), message.little);
  fields.u32();
  fields.u32();
  fields.u32();
  fields.u32();
  // Each field starts 8-aligned. The loop stops at the array's end or at the first field it cannot
  // read, keeping the fields read before it.
  while (fields.align(8) && fields.position() < 16 + *fieldsLength) {
    const auto code = fields.byte();
    const auto type = fields.signature();
    if (!code || !type) break;
    if (*type == "u") {
      const auto value = fields.u32();
      if (!value) break;
      // Other "u" fields are read only to move past them.
      if (*code == kReplySerial) message.replySerial = value;
    } else if (*type == "s" || *type == "o" || *type == "g") {
      const auto value = *type == "g" ? fields.signature() : fields.string();
      if (!value) break;
      std::string* into = nullptr;
      switch (*code) {
        case kPath:
          into = &message.path;
          break;
        case kInterface:
          into = &message.interface;
          break;
        case kMember:
          into = &message.member;
          break;
        case kErrorName:
          into = &message.errorName;
          break;
        case kDestination:
          into = &message.destination;
          break;
        case kSender:
          into = &message.sender;
          break;
        case kSignature:
          into = &message.signature;
          break;
        default:
          break;
      }
      if (into) into->assign(*value);
    } else {
      // A field type no bus sends in the fields this program reads (unix fds are a "u" too):
      // the rest of the header cannot be walked, so its fields stay unknown.
      break;
    }
  }
  // The header strings were copied out above and body is a copy, so erasing the consumed bytes
  // leaves the message intact.
  message.body = buffer.substr(headerEnd, *bodyLength);
  buffer.erase(0, total);
  return message;
}

bool waitFor(int fd, short events, const Deadline& deadline) {
  pollfd polled{fd, events, 0};
  for (;;) {
    // Each retry recomputes the timeout from the deadline, so interruptions do not stretch the
    // wait.
    const int ready = ::poll(&polled, 1, deadline.pollMs());
    if (ready > 0) return true;
    // A timeout (0) or any error other than an interrupted call means failure.
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool sendAll(int fd, std::string_view bytes, const Deadline& deadline) {
  while (!bytes.empty()) {
    // Checked each round, so a peer that takes bytes slowly cannot keep the loop going past the
    // deadline.
    if (deadline.passed()) return false;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool receiveSome(int fd, std::string& buffer, const Deadline& deadline) {
  char chunk[4096];
  for (;;) {
    // Checked before reading, not only before waiting: a peer that always has something
    // more to send would otherwise never let the deadline come.
    if (deadline.passed()) return false;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      // Returns after any amount; callers loop until they have what they need.
      return true;
    }
    // 0 is end of stream: the bus closed the connection.
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd, POLLIN, deadline)) return false;
  }
}

Login login(const std::string& socket, const Deadline& deadline) {
  Login result;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must fit with room left for the terminating NUL of a filesystem path.
  if (socket.empty() || socket.size() >= sizeof address.sun_path) return result;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                             (socket[0] == '\0' ? 0 : 1));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return result;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    // The socket is non-blocking, so connect may report that it is still in progress; only then
    // does it wait for writability.
    if (errno != EINPROGRESS && errno != EAGAIN) return result;
    result.outcome = Login::Outcome::failed;
    if (!waitFor(fd.get(), POLLOUT, deadline)) return result;
  }
  result.outcome = Login::Outcome::failed;

  // Logging in as the user this process runs as: the uid in hex of its decimal digits.
  std::string greeting(1, '\0');
  greeting += "AUTH EXTERNAL ";
  // For example, uid 1000 gives the digits "1000", which are sent as "31303030".
  for (const char digit : std::to_string(::getuid())) {
    constexpr const char* kHex = "0123456789abcdef";
    greeting += kHex[static_cast<unsigned char>(digit) >> 4];
    greeting += kHex[static_cast<unsigned char>(digit) & 0xF];
  }
  greeting += "\r\n";
  if (!sendAll(fd.get(), greeting, deadline)) return result;
  std::string buffer;
  std::size_t lineEnd;
  while ((lineEnd = buffer.find("\r\n")) == std::string::npos) {
    // The reply line may take about 512 bytes before the login gives up.
    if (buffer.size() > 512 || !receiveSome(fd.get(), buffer, deadline)) return result;
  }
  // Any reply other than an OK line fails the login.
  if (buffer.rfind("OK ", 0) != 0) return result;
  // Only the OK line is consumed; whatever follows it goes to the caller in result.buffer.
  buffer.erase(0, lineEnd + 2);
  if (!sendAll(fd.get(), "BEGIN\r\n", deadline)) return result;
  result.outcome = Login::Outcome::ok;
  result.fd = std::move(fd);
  result.buffer = std::move(buffer);
  return result;
}

}  // namespace kavren::dbus
