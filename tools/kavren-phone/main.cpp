// kavren-phone: a phone on the command line, for checking a Kavren Vuvo setup and for tests.
// It pairs (v3), pings, plays MIDI and listens to Mixxx's feedback over the same UDP datagrams
// the phone app uses. The protocol lives in the small library beside this file; this file is
// the command line, the timing loops and the printing.
// It never prints a key, and it saves a paired key only once the bridge has confirmed it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "counter_store.h"
#include "key_file.h"
#include "midi_message.h"
#include "pairing_client.h"
#include "phone_crypto.h"
#include "phone_protocol.h"
#include "reply_verifier.h"
#include "udp_link.h"

namespace kavren::phone {
namespace {

// Exit codes, for scripts; the usage text lists them.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;  // an answer that fails a check, a refusal, a bad signature
constexpr int kExitUsage = 2;
constexpr int kExitNoAnswer = 3;  // nothing (or no approval) within the timeout
constexpr int kExitNetwork = 4;   // the host does not resolve, or the socket fails
constexpr int kExitKeyFile = 5;   // the key file is missing, unreadable or holds no key

// Seconds runPair waits for approval when no --timeout is given; the deadline counts from just
// before the first pair frame is sent.
constexpr double kPairTimeout = 120;
// Seconds that firstPing waits for its pong, and that runPing waits after its last ping, when no
// --timeout is given.
constexpr double kAnswerTimeout = 2;
// Frames per second for --count runs without --rate; the send interval is 1 / rate, so 10 gives
// one frame every 0.1 s.
constexpr double kDefaultRate = 10;
// listenUntil adds this to its next ping time after each ping, and play and listen schedule their
// first such ping this long after their start.
constexpr double kListenPingInterval = 1;  // the bridge drops a phone after 3 s of silence
// parseArguments compares it with the byte length of --name, so multi-byte UTF-8 names reach the
// limit in fewer characters.
constexpr std::size_t kLongestName = 100;  // the bridge keeps 40 bytes of it anyway

// main prints this to stdout, with exit code 0, when the command or any later argument asks for
// help.
const char kUsage[] = R"(Usage: kavren-phone COMMAND HOST [options]

A phone on the command line: pairs with Kavren Vuvo, pings it, plays MIDI into Mixxx through
it and listens to what Mixxx sends back, over the phone app's UDP protocol.

Commands (KEY below is --key-file FILE [--v2], --legacy-key KEY or --legacy-key-file FILE):
  pair HOST --key-file FILE [--name NAME] [--timeout S]
      Pair with a confirmation code (v3). Prints the 4-digit code; approve the phone in
      Kavren Vuvo once it shows the same code. The derived key is saved to FILE (mode 0600)
      only after Kavren Vuvo confirms it; an existing regular FILE is replaced. Default
      timeout 120 s.
  ping HOST KEY [--count N --rate R]
      Signed ping asking for signed replies (--v2: a plain signed ping, unsigned pong);
      checks the pong and prints the round trip time.
  play HOST KEY (--note DECK:NOTE[:on|off] | --cc DECK:CC:VALUE | --raw HEX) [--count N --rate R]
       [--seconds S]
      Pings to become the active phone, then sends the MIDI. NOTE is play, cue, sync or a
      number; CC is volume, pitch, gain, crossfader, low, mid, high or a number; numbers are
      decimal or 0x hex. Deck N is MIDI channel N. Example: --note 1:play (90 01 7f).
      With --seconds, it then listens S seconds as listen does, so Mixxx's answer shows.
  listen HOST KEY [--seconds S]
      Pings every second to stay the active phone and prints every MIDI frame Kavren Vuvo
      sends (checking signatures and counters of signed ones). Runs until Ctrl-C or S seconds.
  help
      This text.
ping, play and listen end with a bye, so the real phone can take over at once.

Options:
  --port N             UDP port of Kavren Vuvo (default 21928)
  --key-file FILE      the paired key: one line of 32 lower-case hex digits. Signed frames
                       need ever-increasing counters: they are the Unix time in microseconds,
                       kept above FILE.counter (0600), a reservation written ahead of use so
                       that a clock set back cannot repeat a counter. One run per key at a time.
  --v2                 sign, but ask for unsigned replies (pings 0x21 instead of 0x23)
  --legacy-key KEY     legacy (unsigned) mode; the key travels in the clear in every ping.
                       Other users of this computer can read command lines: outside tests,
                       prefer --legacy-key-file.
  --legacy-key-file FILE  legacy mode with the key read from a file (format of --key-file)
  --name NAME          the name Kavren Vuvo shows for this phone (default "kavren-phone")
  --timeout S          how long to wait for an answer (default 2 s; pair: 120 s)
  --count N, --rate R  send N pings or MIDI frames at R per second (default 10), then print
                       sent, answered, lost and the 50th/99th percentile round trip
  --seconds S          listen: stop after S seconds; play: listen S seconds after sending
  -v, --verbose        print every frame sent and received (never a key)

Exit codes:
  0  success
  1  a refusal or failed check: bad signature, a reply signed without the reply domain,
     counters that do not increase, "wait" (Kavren Vuvo does not know the key), bad frames
     seen while listening
  2  usage error
  3  no answer (or no approval) within the timeout, or stopped before one came
  4  the host does not resolve, or a socket error
  5  the key file is missing, unreadable or does not hold a key, or a key cannot be saved
)";

// Set only by onSignal; every waiting loop tests it in its condition, so a Ctrl-C ends the run at
// the next wakeup. A volatile sig_atomic_t is the type a handler may portably write.
volatile std::sig_atomic_t gStopped = 0;

// Does nothing but raise the flag; the loops notice it once poll() returns.
void onSignal(int) {
  gStopped = 1;
}

// Called by main only after the arguments parse, so a usage error never installs it.
void installSignalHandlers() {
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll() must return so the loops can stop
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void error(const std::string& text) {
  std::fprintf(stderr, "kavren-phone: %s\n", text.c_str());
}

// Flushes each line so that output piped to a script shows up at once rather than when the buffer
// fills.
void say(const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

// Seconds since the first call, on the steady clock, so round trips and schedules are not
// disturbed when the wall clock is set; the first call fixes zero.
double now() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// For example 0.0123 s prints as "12.300 ms".
std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000.0);
  return text;
}

// %g drops trailing zeros: 120 prints as "120 s" and 0.5 as "0.5 s".
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// --- Command line ---------------------------------------------------------------------------

struct Options {
  // One of pair, ping, play or listen once parsing succeeds; help never reaches an Options.
  std::string command;
  std::string host;
  // Kept when --port is absent; --port accepts 1 to 65535.
  std::uint16_t port = kDefaultPort;
  std::string name = "kavren-phone";
  // Exactly one of these three is non-empty for ping, play and listen, and pair takes only
  // keyFile; an empty value given on the command line counts as absent.
  std::string keyFile;
  std::string legacyKey;
  std::string legacyKeyFile;
  // Absent means each command's own default: kPairTimeout for pair, kAnswerTimeout otherwise.
  std::optional<double> timeout;
  bool v2 = false;
  // The bytes of the single --note, --cc or --raw given to play; set for play only.
  std::optional<Bytes> midi;
  std::optional<double> seconds;
  std::optional<unsigned> count;
  std::optional<double> rate;
  bool verbose = false;
};

// On success options holds the result and error is empty; on failure options is empty and error
// holds the message.
struct Parsed {
  std::optional<Options> options;
  std::string error;  // empty with no options: help was asked for
};

// The whole text must be the number: "2.5" passes, "2s", "", "inf" and "nan" fail, and so do 0,
// negatives and anything above highest.
std::optional<double> positiveNumber(const std::string& text, double highest) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0 || value > highest) {
    return std::nullopt;
  }
  return value;
}

// strtoul would turn "-1" into a huge value, so a leading minus is refused first; base 10 makes
// "0x10" fail on the trailing "x", and an overflow yields ULONG_MAX, which the upper bound then
// rejects.
std::optional<unsigned long> wholeNumber(const std::string& text, unsigned long lowest,
                                         unsigned long highest) {
  char* end = nullptr;
  if (text.empty() || text[0] == '-') return std::nullopt;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0' || value < lowest || value > highest) return std::nullopt;
  return value;
}

// args excludes the program name. The first argument is the command, and every later one is a
// flag, an option followed by its value, or the one HOST. The first problem found ends parsing.
Parsed parseArguments(const std::vector<std::string>& args) {
  Parsed parsed;
  // Every failure clears options and returns a copy of parsed carrying the message, so main sees
  // an empty options with a non-empty error.
  auto fail = [&](std::string text) {
    parsed.options.reset();
    parsed.error = std::move(text);
    return parsed;
  };
  if (args.empty()) return fail("no command given");
  Options options;
  options.command = args[0];
  // Help is recognised before the command is checked, so "help" never needs a HOST.
  if (options.command == "help" || options.command == "--help" || options.command == "-h") {
    return parsed;
  }
  if (options.command != "pair" && options.command != "ping" && options.command != "play" &&
      options.command != "listen") {
    return fail("unknown command \"" + options.command + "\"");
  }
  const std::string& command = options.command;
  std::vector<std::string> seen;
  int midiSources = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A help option anywhere after the command wins over everything before it; only an earlier
    // failure, which returns at once, comes first.
    if (arg == "--help" || arg == "-h") return Parsed{};
    // The flags take no value and are not recorded in seen, so repeating -v or --v2 does no harm.
    if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    if (arg == "--v2") {
      if (command == "pair") return fail("--v2 is for ping, play and listen");
      options.v2 = true;
      continue;
    }
    // A lone "-" is not an option; it falls through to become HOST.
    if (arg.size() > 1 && arg[0] == '-') {
      // The option's value is the next argument, whatever it looks like, so "--name -v" names the
      // phone "-v".
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      const std::string& value = args[++i];
      // Duplicates are caught by option name only. --note and --cc are different names, so play's
      // single MIDI source is enforced by midiSources below.
      if (std::find(seen.begin(), seen.end(), arg) != seen.end()) {
        return fail(arg + " given twice");
      }
      seen.push_back(arg);
      // True when the current command is among those listed; an option used with another command
      // falls to the final else and is refused.
      auto only = [&](std::initializer_list<std::string_view> commands) {
        return std::find(commands.begin(), commands.end(), command) != commands.end();
      };
      if (arg == "--port") {
        auto port = wholeNumber(value, 1, 65535);
        if (!port) return fail("--port wants 1 to 65535, got \"" + value + "\"");
        options.port = static_cast<std::uint16_t>(*port);
      } else if (arg == "--name") {
        if (value.size() > kLongestName) return fail("--name is at most 100 bytes");
        for (char c : value) {
          auto byte = static_cast<unsigned char>(c);
          // Bytes below 0x20 and DEL are refused; bytes from 0x80 upward pass, so UTF-8 names are
          // kept.
          if (byte < 0x20 || byte == 0x7F) return fail("--name may not hold control characters");
        }
        options.name = value;
      } else if (arg == "--key-file") {
        options.keyFile = value;
      } else if (arg == "--legacy-key" && !only({"pair"})) {
        options.legacyKey = value;
      } else if (arg == "--legacy-key-file" && !only({"pair"})) {
        options.legacyKeyFile = value;
      } else if (arg == "--timeout") {
        // At most 86400 seconds, one day.
        options.timeout = positiveNumber(value, 86400);
        if (!options.timeout) return fail("--timeout wants seconds above 0, got \"" + value + "\"");
      } else if ((arg == "--note" || arg == "--cc" || arg == "--raw") && only({"play"})) {
        // The library parsers return either bytes or an error message; the message is passed on
        // unchanged as the usage error.
        MidiParse midi = arg == "--note" ? parseNoteArgument(value)
                         : arg == "--cc" ? parseCcArgument(value)
                                         : parseRawHex(value);
        if (!midi.bytes) return fail(midi.error);
        options.midi = std::move(midi.bytes);
        ++midiSources;
      } else if (arg == "--seconds" && only({"listen", "play"})) {
        options.seconds = positiveNumber(value, 1e9);
        if (!options.seconds) return fail("--seconds wants seconds above 0, got \"" + value + "\"");
      } else if (arg == "--count" && only({"ping", "play"})) {
        // The upper bound keeps the value within the unsigned that Options stores.
        auto count = wholeNumber(value, 1, 10'000'000);
        if (!count) return fail("--count wants 1 to 10000000, got \"" + value + "\"");
        options.count = static_cast<unsigned>(*count);
      } else if (arg == "--rate" && only({"ping", "play"})) {
        options.rate = positiveNumber(value, 100000);
        if (!options.rate)
          return fail("--rate wants frames per second above 0, got \"" + value + "\"");
      } else {
        return fail(arg + " is not an option of " + command);
      }
      continue;
    }
    // Only one positional argument is allowed; a second one is refused rather than ignored.
    if (!options.host.empty()) return fail("unexpected argument \"" + arg + "\"");
    options.host = arg;
  }
  if (options.host.empty()) return fail(command + " needs the HOST Kavren Vuvo runs on");
  // Each non-empty string adds one, so the sum is 0 to 3.
  int keySources =
      !options.keyFile.empty() + !options.legacyKey.empty() + !options.legacyKeyFile.empty();
  if (command == "pair" && options.keyFile.empty()) {
    return fail("pair needs --key-file FILE to save the key in");
  }
  // pair cannot hold the legacy options, so its only key source is the --key-file checked above.
  if (command != "pair" && keySources != 1) {
    return fail(command + " needs exactly one of --key-file, --legacy-key, --legacy-key-file");
  }
  // Legacy keys have no signed form, so --v2 has no meaning without --key-file.
  if (options.v2 && options.keyFile.empty()) return fail("--v2 goes with --key-file");
  // Zero sources, or one each of two different options, fails here; the same option twice failed
  // earlier.
  if (command == "play" && midiSources != 1) {
    return fail("play needs exactly one of --note, --cc, --raw");
  }
  parsed.options = std::move(options);
  return parsed;
}

// --- The phone's side of a connection ---------------------------------------------------------

enum class Mode { legacy, signedOnly, signedReplies };

// What one datagram from the bridge turned out to be.
struct Heard {
  // other is the default and means a type this tool does not handle; it is never counted as bad.
  // The remaining fields are filled only for the kinds that use them: echo for pong, seq and midi
  // for midi, counter only for verified signed replies, and problem for bad and other.
  enum class Kind { pong, wait, midi, repeat, bad, other } kind = Kind::other;
  std::uint8_t type = 0;
  Echo echo{};
  std::optional<std::uint64_t> counter;
  std::uint16_t seq = 0;
  Bytes midi;
  std::string problem;
};

// One phone's session on one UDP link: it builds legacy or signed frames for the mode, draws a
// fresh counter for each signed frame, and classifies incoming datagrams against the mode, the
// reply verifier and the sequence filter.
class Phone {
 public:
  Phone(UdpLink link, Mode mode, std::string key, std::string name, std::string counterPath,
        bool verbose)
      : link_(std::move(link)),
        mode_(mode),
        key_(std::move(key)),
        name_(std::move(name)),
        verifier_(key_),
        verbose_(verbose) {
    // Counters exist only in the signed modes; nextCounter dereferences counters_, and every
    // caller reaches it only outside Mode::legacy.
    if (mode_ != Mode::legacy) counters_.emplace(std::move(counterPath));
    // The random nonce marks this run's pings; if randomBytes fails, value_or falls back to zero
    // bytes.
    auto nonce = randomBytes(4).value_or(Bytes(4, 0));
    std::copy(nonce.begin(), nonce.end(), echo_.begin());
    auto seq = randomBytes(2).value_or(Bytes(2, 0));
    // The starting MIDI sequence number is random, read big-endian: bytes 12 34 give 0x1234, 4660.
    seq_ = static_cast<std::uint16_t>(seq[0] << 8 | seq[1]);
  }

  UdpLink& link() { return link_; }
  Mode mode() const { return mode_; }
  const std::string& peer() const { return link_.peer(); }

  // Sends a ping with a fresh echo and returns that echo; nothing when the send failed.
  std::optional<Echo> ping() {
    Echo echo = echo_;
    // The last four echo bytes hold the ping index big-endian: index 258 gives 00 00 01 02, so
    // every ping of a run carries a distinct echo until the index wraps at 2^32.
    for (int i = 0; i < 4; ++i) echo[4 + i] = static_cast<std::uint8_t>(pingIndex_ >> (24 - 8 * i));
    // The index advances even if the send below fails, so an echo is never reused.
    ++pingIndex_;
    Bytes frame;
    std::string what;
    if (mode_ == Mode::legacy) {
      frame = legacyPing(echo, name_, key_);
      what = "legacy ping (0x01)";
    } else {
      auto kind = mode_ == Mode::signedReplies ? PingKind::signedReplies : PingKind::signedOnly;
      // Each signed frame takes its own counter, drawn just before the frame is built.
      std::uint64_t counter = nextCounter();
      frame = signedPing(key_, kind, echo, counter, name_);
      what = std::string(mode_ == Mode::signedReplies ? "ping asking for signed replies (0x23)"
                                                      : "signed ping (0x21)") +
             ", counter " + std::to_string(counter);
    }
    if (!send(frame, what)) return std::nullopt;
    return echo;
  }

  // Pre-incrementing means the first frame carries the random start plus one; uint16_t arithmetic
  // wraps 65535 to 0. Returns false only when the send failed.
  bool midi(ByteView bytes) {
    ++seq_;
    if (mode_ == Mode::legacy) {
      return send(legacyMidi(seq_, bytes),
                  "MIDI (0x10) seq " + std::to_string(seq_) + ": " + describeMidi(bytes));
    }
    std::uint64_t counter = nextCounter();
    return send(signedMidi(key_, seq_, counter, bytes),
                "signed MIDI (0x30) seq " + std::to_string(seq_) + ", counter " +
                    std::to_string(counter) + ": " + describeMidi(bytes));
  }

  // Ends our turn as the active phone, so the real phone need not wait 3 s for it.
  void bye() {
    // The result of send is not checked: a bye that is lost leaves the bridge to drop the phone by
    // timeout instead. A signed bye still takes a counter.
    if (mode_ == Mode::legacy) {
      send(legacyBye(), "bye (0x7F)");
    } else {
      std::uint64_t counter = nextCounter();
      send(signedBye(key_, counter), "signed bye (0x7E), counter " + std::to_string(counter));
    }
  }

  // Checks in a fixed order: frame magic, then wait, then the reply types that are valid for this
  // mode. A bad verdict also carries the reason, which report prints.
  Heard classify(ByteView datagram) {
    Heard heard;
    auto bad = [&](std::string problem) {
      heard.kind = Heard::Kind::bad;
      heard.problem = std::move(problem);
      return heard;
    };
    if (datagram.size() < 2 || datagram[0] != frame::magic) return bad("not a Vuvo frame");
    std::uint8_t type = datagram[1];
    heard.type = type;
    // wait is tested before the type switch, so a wait datagram is never parsed as anything else.
    if (isWait(datagram)) {
      heard.kind = Heard::Kind::wait;
      return heard;
    }
    if (type == frame::pong) {
      auto pong = parsePong(datagram);
      if (!pong) return bad("malformed pong (0x02)");
      if (mode_ == Mode::signedReplies)
        return bad("unsigned pong (0x02), but signed replies were asked for");
      if (mode_ == Mode::signedOnly && pong->key) {
        return bad("the pong hands over a new key: Kavren Vuvo does not know this one");
      }
      // In legacy mode a pong may echo our own key; only a different key is refused.
      if (mode_ == Mode::legacy && pong->key && *pong->key != key_) {
        return bad("the pong hands over a different key than ours");
      }
      heard.kind = Heard::Kind::pong;
      heard.echo = pong->echo;
      return heard;
    }
    // Signed pongs and signed MIDI are valid only in signedReplies mode, the mode whose 0x23 pings
    // asked for them.
    if (type == frame::pongSigned || type == frame::midiReply) {
      if (mode_ == Mode::legacy) return bad("a signed reply to a legacy phone");
      if (mode_ == Mode::signedOnly) {
        return bad("a signed reply, but a plain signed ping (0x21) asks for unsigned ones");
      }
      // A repeat verdict is kept apart from the other failures, so duplicated datagrams are
      // counted and dropped rather than reported as bad.
      auto checked = verifier_.check(datagram);
      if (checked.verdict == ReplyVerifier::Verdict::repeat) {
        heard.kind = Heard::Kind::repeat;
        return heard;
      }
      std::string what = type == frame::pongSigned ? "signed pong (0x25)" : "signed MIDI (0x31)";
      if (checked.verdict != ReplyVerifier::Verdict::accepted) {
        std::string detail = std::string(describe(checked.verdict));
        if (checked.reply && checked.verdict == ReplyVerifier::Verdict::counterNotIncreasing) {
          // The message shows both counters, for example "(500 after 700)"; value_or(0) covers a
          // verifier that has accepted nothing yet.
          detail += " (" + std::to_string(checked.reply->counter) + " after " +
                    std::to_string(verifier_.highestCounter().value_or(0)) + ")";
        }
        return bad(what + ": " + detail);
      }
      // Setting counter is what makes pongText and report label the frame as signed.
      heard.counter = checked.reply->counter;
      if (type == frame::pongSigned) {
        heard.kind = Heard::Kind::pong;
        heard.echo = checked.reply->echo;
      } else {
        heard.kind = Heard::Kind::midi;
        heard.seq = checked.reply->seq;
        heard.midi = std::move(checked.reply->midi);
      }
      return heard;
    }
    // Unsigned MIDI is accepted in legacy and signedOnly modes; seqFilter_ drops any seq already
    // seen, in the way the verifier drops repeated counters.
    if (type == frame::midi) {
      auto midi = parseMidi(datagram);
      if (!midi) return bad("malformed MIDI (0x10)");
      if (mode_ == Mode::signedReplies) {
        return bad("unsigned MIDI (0x10), but signed replies were asked for");
      }
      if (!seqFilter_.firstSight(midi->seq)) {
        heard.kind = Heard::Kind::repeat;
        return heard;
      }
      heard.kind = Heard::Kind::midi;
      heard.seq = midi->seq;
      heard.midi = std::move(midi->bytes);
      return heard;
    }
    // The kind stays other, so an unknown type is shown only with --verbose and never fails the
    // run.
    heard.problem = "frame of type 0x" + hex(datagram.subspan(1, 1));
    return heard;
  }

  bool isOurs(const Echo& echo) const {
    return std::equal(echo.begin(), echo.begin() + 4, echo_.begin());
  }

  // The counter store's trouble, reported once.
  void reportCounterProblem() {
    // Called after every counter draw; the flag limits the warning to one per Phone however often
    // the store reports trouble.
    if (counters_ && !counters_->problem().empty() && !counterProblemShown_) {
      counterProblemShown_ = true;
      error("warning: " + counters_->problem() + " (counters still follow the clock)");
    }
  }

  bool verbose() const { return verbose_; }

 private:
  std::uint64_t nextCounter() {
    // The store receives CounterStore::nowMicros() and returns the counter to sign with.
    std::uint64_t counter = counters_->next(CounterStore::nowMicros());
    reportCounterProblem();
    return counter;
  }

  bool send(const Bytes& frame, const std::string& what) {
    // The text printed holds only the frame's kind, seq, counter, MIDI and size; none of the
    // callers put key bytes into it.
    if (verbose_) say("→ " + what + " (" + std::to_string(frame.size()) + " bytes)");
    if (link_.send(frame)) return true;
    error("cannot send to " + peer() + ": " + link_.error());
    return false;
  }

  UdpLink link_;
  Mode mode_;
  std::string key_;
  std::string name_;
  std::optional<CounterStore> counters_;
  ReplyVerifier verifier_;
  SeqRepeatFilter seqFilter_;
  Echo echo_{};  // first 4 bytes: this run's nonce; last 4: the ping's index
  std::uint32_t pingIndex_ = 0;
  std::uint16_t seq_ = 0;
  bool verbose_;
  bool counterProblemShown_ = false;
};

// Pings sent and not yet answered, by echo, with their send times.
struct PingBook {
  // Keyed by the full 8-byte echo, so pongs are matched to the exact ping they answer.
  std::map<Echo, double> outstanding;
  unsigned sent = 0;
  unsigned answered = 0;
  std::vector<double> roundTrips;

  void sentAt(const Echo& echo, double time) {
    outstanding[echo] = time;
    ++sent;
  }
  // The round trip of an answered ping; nothing for an echo we did not send (or answered).
  std::optional<double> answer(const Echo& echo, double time) {
    auto it = outstanding.find(echo);
    if (it == outstanding.end()) return std::nullopt;
    double roundTrip = time - it->second;
    outstanding.erase(it);
    ++answered;
    roundTrips.push_back(roundTrip);
    return roundTrip;
  }
};

// Nearest-rank percentile on a sorted copy. With 10 values, 0.5 gives rank 5, the fifth smallest,
// and 0.99 gives ceil(9.9) = 10, the largest. The clamp maps fraction 0 to the smallest value;
// callers pass a non-empty vector, which runPing checks first.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string pongText(const Phone& phone, double roundTrip, const Heard& heard) {
  // Only a verified signed reply carries a counter; otherwise the mode decides between legacy and
  // unsigned.
  std::string kind = heard.counter ? "signed, reply counter " + std::to_string(*heard.counter)
                     : phone.mode() == Mode::legacy ? "legacy"
                                                    : "unsigned";
  return "pong from " + phone.peer() + ": " + milliseconds(roundTrip) + " (" + kind + ")";
}

std::string waitText(Mode mode) {
  // A phone asking for signed replies can only be fixed by pairing again; in the other modes the
  // wait may mean that an approval prompt is showing.
  if (mode == Mode::signedReplies) {
    return "Kavren Vuvo answered \"wait\": it does not know this key (pair again)";
  }
  return "Kavren Vuvo answered \"wait\": it does not know this key, and may be asking its user "
         "to approve this phone";
}

std::string silenceText(const Phone& phone, double timeout, bool refused) {
  // refused is the link's report that nothing took the datagram, as opposed to plain silence.
  if (refused) return "nothing listens on " + phone.peer() + " (connection refused)";
  return "no answer from " + phone.peer() + " within " + secondsText(timeout) +
         " (is Kavren Vuvo running there? it serves one phone at a time: is another one "
         "connected?)";
}

// Prints what a datagram that is not an awaited pong says; counts what is wrong.
struct Listening {
  unsigned midiFrames = 0;
  unsigned repeats = 0;
  unsigned bad = 0;
  bool waited = false;
};

// MIDI is printed when printMidi or verbose is set; bad frames always go to stderr and are
// counted, and the other kinds only print with --verbose.
void report(const Phone& phone, const Heard& heard, Listening& tally, bool printMidi) {
  switch (heard.kind) {
    case Heard::Kind::midi: {
      ++tally.midiFrames;
      if (printMidi || phone.verbose()) {
        std::string head = heard.counter ? "MIDI (signed, seq " + std::to_string(heard.seq) +
                                               ", counter " + std::to_string(*heard.counter) + ")"
                                         : "MIDI (seq " + std::to_string(heard.seq) + ")";
        say(head + ": " + describeMidi(heard.midi));
      }
      break;
    }
    case Heard::Kind::repeat:
      ++tally.repeats;
      break;
    case Heard::Kind::bad:
      ++tally.bad;
      error("bad frame from " + phone.peer() + ": " + heard.problem);
      break;
    case Heard::Kind::wait:
      tally.waited = true;
      if (phone.verbose()) say("← wait (0x03)");
      break;
    case Heard::Kind::pong:
      if (phone.verbose()) say("← pong for a ping we no longer wait for");
      break;
    case Heard::Kind::other:
      if (phone.verbose()) say("← ignored " + heard.problem);
      break;
  }
}

// One ping that must be answered: the start of play and listen, and ping without --count.
// A datagram heard while pinging or listening: a pong settles its ping, anything else is
// reported.
void hear(Phone& phone, const Bytes& datagram, PingBook& book, Listening& tally, bool printMidi) {
  Heard heard = phone.classify(datagram);
  if (heard.kind == Heard::Kind::pong) {
    if (auto roundTrip = book.answer(heard.echo, now())) {
      if (phone.verbose()) say(pongText(phone, *roundTrip, heard));
      return;
    }
  }
  report(phone, heard, tally, printMidi);
}

// Sends one ping and waits for its pong. Returns Ok on the pong, Refused on wait or on a pong that
// fails a check, Network on a send or receive error, and NoAnswer on timeout, stop or a refused
// connection.
int firstPing(Phone& phone, PingBook& book, Listening& tally, double timeout, bool printPong) {
  auto echo = phone.ping();
  if (!echo) return kExitNetwork;
  double start = now();
  book.sentAt(*echo, start);
  Bytes datagram;
  bool refused = false;
  while (!gStopped) {
    // The deadline counts from the send, and left is recomputed after every wakeup, so other
    // traffic does not extend the wait.
    double left = start + timeout - now();
    if (left <= 0) break;
    auto received = phone.link().receive(datagram, left);
    // A refused connection will not answer later, so the wait ends at once instead of running to
    // the timeout.
    if (received == UdpLink::Received::refused) {
      refused = true;
      break;
    }
    if (received == UdpLink::Received::failed) {
      error("cannot receive from " + phone.peer() + ": " + phone.link().error());
      return kExitNetwork;
    }
    // Timeouts and interruptions loop back, and the loop checks gStopped and the deadline again.
    if (received != UdpLink::Received::datagram) continue;
    Heard heard = phone.classify(datagram);
    if (heard.kind == Heard::Kind::pong) {
      if (auto roundTrip = book.answer(heard.echo, now())) {
        if (printPong || phone.verbose()) say(pongText(phone, *roundTrip, heard));
        return kExitOk;
      }
    }
    if (heard.kind == Heard::Kind::wait) {
      error(waitText(phone.mode()));
      return kExitRefused;
    }
    // Other traffic such as early MIDI or stray pongs is counted in tally but does not end the
    // wait; only a bad pong, tested next, does.
    report(phone, heard, tally, false);
    if (heard.kind == Heard::Kind::bad &&
        (heard.type == frame::pong || heard.type == frame::pongSigned)) {
      return kExitRefused;  // the answer came, and it is wrong
    }
  }
  error(gStopped ? "stopped before an answer came" : silenceText(phone, timeout, refused));
  return kExitNoAnswer;
}

// --- Commands -----------------------------------------------------------------------------

int runPing(Phone& phone, const Options& options) {
  // Without --count this is a single ping that prints its pong. With --count, ping i is due at
  // start + i × interval: count 3 at rate 10 sends at 0, 0.1 and 0.2 s, then waits until every
  // ping is answered or timeout after the last one.
  double timeout = options.timeout.value_or(kAnswerTimeout);
  PingBook book;
  Listening tally;
  if (!options.count) {
    int result = firstPing(phone, book, tally, timeout, true);
    // After a network failure no bye is attempted; after an answer, a wait or a timeout one is.
    if (result != kExitNetwork) phone.bye();
    return result;
  }

  unsigned count = *options.count;
  double interval = 1.0 / options.rate.value_or(kDefaultRate);
  double start = now();
  double lastSend = start;
  bool refused = false;
  Bytes datagram;
  while (!gStopped) {
    if (book.sent < count && now() >= start + book.sent * interval) {
      auto echo = phone.ping();
      if (!echo) return kExitNetwork;
      lastSend = now();
      book.sentAt(*echo, lastSend);
      // No continue: behind schedule, the receive below still drains one waiting pong
      // (without blocking) between sends, so the socket's buffer does not overflow.
    }
    double time = now();
    // While pings remain, the receive wakes for the next send; after the last one it waits for the
    // answer deadline.
    double until = book.sent < count ? start + book.sent * interval : lastSend + timeout;
    // Ends early once every ping is answered; otherwise at the deadline, leaving the unanswered
    // pings to count as lost.
    if (book.sent >= count && (book.outstanding.empty() || time >= until)) break;
    auto received = phone.link().receive(datagram, until - time);
    // Unlike firstPing, a refusal does not stop the run; it only shapes the final message if
    // nothing answered.
    if (received == UdpLink::Received::refused) refused = true;
    if (received == UdpLink::Received::failed) {
      error("cannot receive from " + phone.peer() + ": " + phone.link().error());
      return kExitNetwork;
    }
    if (received != UdpLink::Received::datagram) continue;
    hear(phone, datagram, book, tally, false);
  }
  phone.bye();

  // Lost counts every ping still unanswered when the loop ended, including those cut short by
  // Ctrl-C.
  unsigned lost = book.sent - book.answered;
  std::string summary = "sent " + std::to_string(book.sent) + ", answered " +
                        std::to_string(book.answered) + ", lost " + std::to_string(lost);
  if (!book.roundTrips.empty()) {
    summary += ", round trip p50 " + milliseconds(percentile(book.roundTrips, 0.5)) + ", p99 " +
               milliseconds(percentile(book.roundTrips, 0.99));
  }
  if (tally.bad > 0) summary += ", " + std::to_string(tally.bad) + " bad";
  say(summary);
  // Bad frames outrank everything; then no answers at all means Refused if a wait came, else
  // NoAnswer. Any answer at all makes the run succeed.
  if (tally.bad > 0) return kExitRefused;
  if (book.answered == 0) {
    if (tally.waited) {
      error(waitText(phone.mode()));
      return kExitRefused;
    }
    error(silenceText(phone, timeout, refused));
    return kExitNoAnswer;
  }
  return kExitOk;
}

// Prints every MIDI frame heard until `end` (or Ctrl-C), pinging every second from
// `nextPing` on to stay the active phone.
int listenUntil(Phone& phone, PingBook& book, Listening& tally, double end, double nextPing) {
  Bytes datagram;
  while (!gStopped) {
    double time = now();
    if (time >= end) break;
    // If the loop falls more than one interval behind, nextPing stays in the past and pings go out
    // back to back until it catches up.
    if (time >= nextPing) {
      auto echo = phone.ping();
      if (!echo) return kExitNetwork;
      book.sentAt(*echo, now());
      nextPing += kListenPingInterval;
      // Returning to the top re-reads the clock before the next receive.
      continue;
    }
    // Waking at the earlier of the next ping and the end keeps both on time; refusals and timeouts
    // simply loop.
    auto received = phone.link().receive(datagram, std::min(nextPing, end) - time);
    if (received == UdpLink::Received::failed) {
      error("cannot receive from " + phone.peer() + ": " + phone.link().error());
      return kExitNetwork;
    }
    if (received != UdpLink::Received::datagram) continue;
    hear(phone, datagram, book, tally, true);
  }
  return kExitOk;
}

int runPlay(Phone& phone, const Options& options) {
  double timeout = options.timeout.value_or(kAnswerTimeout);
  PingBook book;
  Listening tally;
  // The MIDI is sent only after a pong, since it needs this phone to be the active one; any
  // failure of that ping ends play before any MIDI goes out.
  int result = firstPing(phone, book, tally, timeout, false);
  if (result != kExitOk) return result;

  const Bytes& midi = *options.midi;
  unsigned count = options.count.value_or(1);
  double interval = 1.0 / options.rate.value_or(kDefaultRate);
  double start = now();
  unsigned sent = 0;
  Bytes datagram;
  while (!gStopped && sent < count) {
    // The first frame is due at once; frame i is due at start + i × interval.
    if (now() >= start + sent * interval) {
      if (!phone.midi(midi)) return kExitNetwork;
      // Breaking right after the last frame avoids waiting a whole interval with nothing left to
      // send.
      if (++sent == count) break;
    }
    // Feedback from Mixxx may arrive meanwhile (shown with --verbose); behind schedule this
    // only drains what is waiting.
    auto received = phone.link().receive(datagram, start + sent * interval - now());
    if (received == UdpLink::Received::datagram)
      report(phone, phone.classify(datagram), tally, false);
  }
  if (options.seconds) {
    const double listenStart = now();
    // Listening resumes pinging one interval after it starts, not from the first ping of play.
    result = listenUntil(phone, book, tally, listenStart + *options.seconds,
                         listenStart + kListenPingInterval);
    // After a network failure play returns at once, with neither a bye nor the summary.
    if (result != kExitOk) return result;
  }
  phone.bye();
  if (count == 1 && sent == 1) {
    say("sent " + describeMidi(midi) + " to " + phone.peer());
  } else {
    say("sent " + std::to_string(sent) + " MIDI frames (" + describeMidi(midi) + ") to " +
        phone.peer());
  }
  // Bad frames seen while sending or while listening both make the run fail.
  return tally.bad > 0 ? kExitRefused : kExitOk;
}

int runListen(Phone& phone, const Options& options) {
  double timeout = options.timeout.value_or(kAnswerTimeout);
  // Both --seconds and the ping schedule count from before the first ping, so when that ping took
  // long the next one is due at once and less listening time remains.
  double start = now();
  PingBook book;
  Listening tally;
  int result = firstPing(phone, book, tally, timeout, false);
  if (result != kExitOk) return result;
  say("listening to " + phone.peer() +
      (options.seconds ? " for " + secondsText(*options.seconds) : std::string(" (Ctrl-C ends)")));
  // INFINITY keeps listenUntil running until Ctrl-C.
  result = listenUntil(phone, book, tally, options.seconds ? start + *options.seconds : INFINITY,
                       start + kListenPingInterval);
  if (result != kExitOk) return result;
  phone.bye();
  // The pings counted include the first one, so a healthy run shows every ping answered or only
  // the last few missing.
  say("received " + std::to_string(tally.midiFrames) + " MIDI frames (" +
      std::to_string(tally.repeats) + " repeats dropped), " + std::to_string(tally.bad) + " bad; " +
      std::to_string(book.answered) + " of " + std::to_string(book.sent) + " pings answered");
  return tally.bad > 0 ? kExitRefused : kExitOk;
}

// A new key must not inherit the counter reservation of the key it replaces.
void forgetCounterFile(const std::string& keyFile) {
  // lstat and S_ISREG mean a symlink or other non-regular file at that path is left alone, and a
  // failure to unlink is ignored.
  std::string path = CounterStore::pathFor(keyFile);
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
}

// Checks the target path, opens the link, creates a fresh P-256 pair and an 8-byte echo, then lets
// PairingClient decide when to send commit and reveal frames. Incoming datagrams are turned into
// events, and the key is written only on the paired event.
int runPair(const Options& options) {
  // The target is checked before any network traffic, so a path that cannot be used fails before a
  // code is ever shown.
  if (auto problem = keyFileTargetProblem(options.keyFile)) {
    error(*problem);
    return kExitKeyFile;
  }
  struct stat info{};
  // Only announces the replacement; the old file stays untouched unless pairing succeeds.
  if (::lstat(options.keyFile.c_str(), &info) == 0) {
    say(options.keyFile + " exists; it will be replaced once pairing succeeds");
  }
  auto opened = UdpLink::open(options.host, options.port);
  if (!opened.link) {
    error(opened.error);
    return kExitNetwork;
  }
  UdpLink& link = *opened.link;
  auto own = EcKeyPair::generate();
  auto echoBytes = randomBytes(8);
  if (!own || !echoBytes) {
    error("cannot make a P-256 key pair");
    return kExitNetwork;
  }
  Echo echo{};
  std::copy(echoBytes->begin(), echoBytes->end(), echo.begin());
  PairingClient client(std::move(*own), echo, options.name);

  double timeout = options.timeout.value_or(kPairTimeout);
  double deadline = now() + timeout;
  say("Pairing with " + link.peer() + " as \"" + options.name + "\" (up to " +
      secondsText(timeout) + ")");
  bool refused = false;
  bool waitedForCommit = false;
  Bytes datagram;
  while (!gStopped && now() < deadline) {
    // due returns a frame whenever the client wants a first send or a resend; the verbose label
    // follows the client's current phase.
    if (auto frame = client.due(now())) {
      if (options.verbose) {
        say(std::string("→ ") + (client.phase() == PairingClient::Phase::committing
                                     ? "pair commit (0x24)"
                                     : "pair reveal (0x26)"));
      }
      if (!link.send(*frame)) {
        error("cannot send to " + link.peer() + ": " + link.error());
        return kExitNetwork;
      }
    }
    // Sleeps until the client's next resend or the deadline, whichever comes first.
    double wake = std::min(client.nextDueAt(), deadline);
    auto received = link.receive(datagram, wake - now());
    if (received == UdpLink::Received::refused) refused = true;  // it may be starting up
    if (received == UdpLink::Received::failed) {
      error("cannot receive from " + link.peer() + ": " + link.error());
      return kExitNetwork;
    }
    if (received != UdpLink::Received::datagram) continue;
    // Read before receive, so a wait can tell whether a code had already been shown.
    bool hadCode = !client.code().empty();
    switch (client.receive(datagram, now())) {
      case PairingClient::Event::codeReady:
        say("Code: " + client.code() + " — check that Kavren Vuvo shows the same code");
        say("Then approve this phone in Kavren Vuvo (tray menu or terminal).");
        break;
      case PairingClient::Event::codeChanged:
        say("Kavren Vuvo started a new pairing. New code: " + client.code() +
            " — check that Kavren Vuvo shows the same code");
        break;
      case PairingClient::Event::waited:
        if (options.verbose) say("← wait (0x03)");
        if (hadCode && !waitedForCommit) {
          waitedForCommit = true;
          say("Kavren Vuvo asks to wait: the request was denied, replaced or withdrawn; "
              "asking again (a denial blocks new requests for 60 s)");
        }
        break;
      case PairingClient::Event::paired: {
        // The key reaches the disk only here, after the bridge has confirmed it.
        if (auto problem = writeKeyFile(options.keyFile, *client.approvedKey())) {
          error("Kavren Vuvo approved the key, but it could not be saved: " + *problem);
          return kExitKeyFile;
        }
        // The counter file is cleared only after the new key has been written, so a failed save
        // leaves the old key and its counters as they were.
        forgetCounterFile(options.keyFile);
        say("Paired: Kavren Vuvo confirmed the key; saved it to " + options.keyFile);
        return kExitOk;
      }
      case PairingClient::Event::ignored:
        if (options.verbose)
          say("← " + std::to_string(datagram.size()) + "-byte frame, not for this step");
        break;
    }
    if (client.phase() == PairingClient::Phase::revealing) waitedForCommit = false;
  }
  if (gStopped) {
    error("stopped before Kavren Vuvo confirmed the pairing");
  } else if (client.code().empty()) {
    error(refused ? "nothing listens on " + link.peer() + " (connection refused)"
                  : "no pair reply from " + link.peer() + " within " + secondsText(timeout) +
                        " (is Kavren Vuvo running there? another phone connected, a pending "
                        "request, or a denial in the last 60 s keeps it answering \"wait\")");
  } else {
    error("not approved within " + secondsText(timeout));
  }
  return kExitNoAnswer;
}

// A --legacy-key string or a --legacy-key-file gives legacy mode; --key-file gives a signed mode,
// signedOnly with --v2 and signedReplies otherwise, with counters kept beside the key file.
int runWithKey(const Options& options) {
  Mode mode = Mode::legacy;
  std::string key;
  std::string counterPath;
  if (!options.legacyKey.empty()) {
    // A malformed key on the command line uses the key-file exit code, as the usage text's code 5
    // describes.
    if (!isKeyText(options.legacyKey)) {
      error("--legacy-key wants 32 lower-case hexadecimal digits");
      return kExitKeyFile;
    }
    key = options.legacyKey;
  } else {
    // parseArguments guarantees exactly one source, so when legacyKey is empty one of these two
    // paths is set.
    const std::string& path = options.keyFile.empty() ? options.legacyKeyFile : options.keyFile;
    KeyFileRead read = readKeyFile(path);
    if (!read.key) {
      error(read.error);
      return kExitKeyFile;
    }
    // A warning from the reader is printed and the run goes on with the key.
    if (!read.warning.empty()) error("warning: " + read.warning);
    key = std::move(*read.key);
    if (!options.keyFile.empty()) {
      mode = options.v2 ? Mode::signedOnly : Mode::signedReplies;
      counterPath = CounterStore::pathFor(options.keyFile);
    }
  }
  auto opened = UdpLink::open(options.host, options.port);
  if (!opened.link) {
    error(opened.error);
    return kExitNetwork;
  }
  // counterPath is empty in legacy mode, where Phone creates no counter store.
  Phone phone(std::move(*opened.link), mode, std::move(key), options.name, counterPath,
              options.verbose);
  if (options.command == "ping") return runPing(phone, options);
  if (options.command == "play") return runPlay(phone, options);
  // Parsing allows only ping, play and listen here, so anything else is listen.
  return runListen(phone, options);
}

}  // namespace
}  // namespace kavren::phone

int main(int argc, char** argv) {
  using namespace kavren::phone;
  std::vector<std::string> args(argv + 1, argv + argc);
  // --version is recognised only as the first argument, before parsing; KAVREN_VERSION comes from
  // the build.
  if (!args.empty() && args[0] == "--version") {
    std::printf("kavren-phone %s\n", KAVREN_VERSION);
    return kExitOk;
  }
  Parsed parsed = parseArguments(args);
  // Empty options with an empty error is the help case, printed to stdout with exit 0; a usage
  // error goes to stderr with exit 2.
  if (!parsed.options) {
    if (parsed.error.empty()) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    error(parsed.error);
    std::fputs("Run \"kavren-phone help\" for usage.\n", stderr);
    return kExitUsage;
  }
  // Installed only once the arguments are valid, right before a command starts talking to the
  // network.
  installSignalHandlers();
  if (parsed.options->command == "pair") return runPair(*parsed.options);
  return runWithKey(*parsed.options);
}
