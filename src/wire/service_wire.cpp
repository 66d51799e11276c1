/*
 * Turns service events into one text line each and back again. encode picks a writer per event
 * through std::visit and emits a leading word, a blank and a JSON object. decode splits at the
 * first blank, parses the rest and rebuilds the event with the matching reader. Enums travel as
 * names from fixed tables, and empty optionals travel as null. Most snapshot fields are required,
 * and any throw while reading becomes no event; a few fields have defaults, so lines from an older
 * service still decode.
 */
#include "wire/service_wire.h"

#include <nlohmann/json.hpp>

namespace kavren::wire {

namespace {

using nlohmann::json;

// Writes the raw tick count of Time's duration since its epoch; fromNanos rebuilds a Time from
// such a count read as nanoseconds.
std::int64_t nanos(Time t) {
  return t.time_since_epoch().count();
}
Time fromNanos(std::int64_t n) {
  return Time(std::chrono::nanoseconds(n));
}

// Wire names per value; valueOf matches them exactly, case included.
constexpr std::pair<RequestClosed, const char*> kClosedNames[] = {
    {RequestClosed::allowed, "allowed"},
    {RequestClosed::refused, "refused"},
    {RequestClosed::withdrawn, "withdrawn"},
    {RequestClosed::replaced, "replaced"},
};

constexpr std::pair<SequencerAccess, const char*> kAccessNames[] = {
    {SequencerAccess::usable, "usable"},
    {SequencerAccess::missing, "missing"},
    {SequencerAccess::denied, "denied"},
};

// A value missing from the table is written as the table's first name instead of failing.
template <typename E, std::size_t N>
const char* nameOf(const std::pair<E, const char*> (&names)[N], E value) {
  for (const auto& [v, name] : names)
    if (v == value) return name;
  return names[0].second;
}

template <typename E, std::size_t N>
E valueOf(const std::pair<E, const char*> (&names)[N], const std::string& name) {
  for (const auto& [v, n] : names)
    if (name == n) return v;
  throw std::invalid_argument("unknown name " + name);
}

// Empty optionals become JSON null; optionalFrom maps null back to empty, and any other type
// mismatch throws from get.
template <typename T>
json optional(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

template <typename T>
std::optional<T> optionalFrom(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

json requestJson(const ApprovalRequest& request) {
  return {{"id", request.id},
          {"name", request.name},
          {"host", request.host},
          {"code", optional(request.code)}};
}

ApprovalRequest requestFrom(const json& j) {
  ApprovalRequest request;
  request.id = j.at("id").get<std::int64_t>();
  request.name = j.at("name").get<std::string>();
  request.host = j.at("host").get<std::string>();
  request.code = optionalFrom<std::string>(j.at("code"));
  return request;
}

// Flattens the snapshot into one object: status and mapping fields sit at the top level under
// their own keys, and a missing request or time becomes null.
json snapshotJson(const ServiceSnapshot& s) {
  json lastFromMixxx =
      s.status.lastFromMixxx ? json(nanos(*s.status.lastFromMixxx)) : json(nullptr);
  return {
      {"wifiPhone", optional(s.status.wifiPhone)},
      {"bluetoothPhone", optional(s.status.bluetoothPhone)},
      {"lastFromMixxx", lastFromMixxx},
      {"wifiListening", s.status.wifiListening},
      {"wifiFailed", s.status.wifiFailed},
      {"wifiPortHolder", optional(s.status.wifiPortHolder)},
      {"request", s.request ? requestJson(*s.request) : json(nullptr)},
      {"moreRequests", s.moreRequests},
      {"requestNotified", s.requestNotified},
      {"startError", optional(s.startError)},
      {"sequencer", nameOf(kAccessNames, s.sequencer)},
      {"startedAt", nanos(s.startedAt)},
      {"mappingInstalling", s.mappingInstalling},
      {"mappingUpdated", s.mapping.updated},
      {"mappingCurrent", s.mapping.current},
      {"mappingError", optional(s.mapping.error)},
      {"approvedPhones", s.approvedPhones},
      {"phonesKeptInFile", s.phonesKeptInFile},
      {"welcomed", s.welcomed},
      {"desktopRun", s.desktopRun},
  };
}

ServiceSnapshot snapshotFrom(const json& j) {
  ServiceSnapshot s;
  s.status.wifiPhone = optionalFrom<std::string>(j.at("wifiPhone"));
  s.status.bluetoothPhone = optionalFrom<std::string>(j.at("bluetoothPhone"));
  if (const auto& last = j.at("lastFromMixxx"); !last.is_null())
    s.status.lastFromMixxx = fromNanos(last.get<std::int64_t>());
  s.status.wifiListening = j.at("wifiListening").get<bool>();
  // Absent from a service of an earlier version, which the tray of a newer one may meet.
  s.status.wifiFailed = j.value("wifiFailed", !s.status.wifiListening);
  // Checked first, so a missing key leaves the holder empty instead of throwing from at().
  if (j.contains("wifiPortHolder"))
    s.status.wifiPortHolder = optionalFrom<std::string>(j.at("wifiPortHolder"));
  if (const auto& request = j.at("request"); !request.is_null()) s.request = requestFrom(request);
  s.moreRequests = j.value("moreRequests", std::size_t{0});
  s.requestNotified = j.at("requestNotified").get<bool>();
  s.startError = optionalFrom<std::string>(j.at("startError"));
  // An unknown sequencer name throws, so the whole snapshot is dropped.
  s.sequencer = valueOf(kAccessNames, j.at("sequencer").get<std::string>());
  s.startedAt = fromNanos(j.at("startedAt").get<std::int64_t>());
  s.mappingInstalling = j.at("mappingInstalling").get<bool>();
  s.mapping.updated = j.at("mappingUpdated").get<std::vector<std::string>>();
  s.mapping.current = j.at("mappingCurrent").get<std::vector<std::string>>();
  s.mapping.error = optionalFrom<std::string>(j.at("mappingError"));
  s.approvedPhones = j.at("approvedPhones").get<std::vector<std::string>>();
  s.phonesKeptInFile = j.at("phonesKeptInFile").get<bool>();
  s.welcomed = j.at("welcomed").get<bool>();
  s.desktopRun = j.at("desktopRun").get<bool>();
  return s;
}

// Invalid UTF-8 (a name cut in the middle of a character) is replaced, never thrown over.
std::string text(const json& j) {
  // Indent -1 keeps the object on one line, which the newline framing needs; ensure_ascii false
  // lets UTF-8 names pass unescaped.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Encoder {
  std::string operator()(const SnapshotEvent& e) const {
    return "snapshot " + text(snapshotJson(e.snapshot));
  }
  std::string operator()(const AskedEvent& e) const {
    return "asked " + text(requestJson(e.request));
  }
  std::string operator()(const ClosedEvent& e) const {
    json j = requestJson(e.request);
    j["how"] = nameOf(kClosedNames, e.how);
    return "closed " + text(j);
  }
  std::string operator()(const ShowEvent& e) const {
    // Written literally, since the review flag is the only field; decode reads it back with a
    // default of false.
    return e.review ? "show {\"review\":true}" : "show {}";
  }
};

}  // namespace

std::string encode(const Event& event) {
  std::string line = std::visit(Encoder{}, event);
  line.push_back('\n');
  return line;
}

std::optional<Event> decode(std::string_view line) {
  // Only one trailing newline is removed, so callers may pass a line with or without it.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  // A line with no blank, such as a bare word, is not an event.
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view word = line.substr(0, blank);
  // Without exceptions, bad JSON parses to a discarded value, which the object check rejects along
  // with arrays and scalars.
  const json j = json::parse(line.substr(blank + 1), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  try {
    if (word == "snapshot") return SnapshotEvent{snapshotFrom(j)};
    if (word == "asked") return AskedEvent{requestFrom(j)};
    if (word == "closed")
      return ClosedEvent{requestFrom(j), valueOf(kClosedNames, j.at("how").get<std::string>())};
    if (word == "show") return ShowEvent{.review = j.value("review", false)};
  } catch (const std::exception&) {
    // A field missing or of the wrong type: not an event this front end understands.
  }
  return std::nullopt;
}

}  // namespace kavren::wire
