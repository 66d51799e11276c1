#include "trust/counter_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/private_file.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader =
    "kavren-vuvo counter floors 1: key id, slot in use (A or B), floor in slot A, floor in "
    "slot B\n";
// "0a0b0c0d A 00000000000000000500 00000000000000000499\n"
constexpr std::size_t kLine = 53;
constexpr std::size_t kSlotAt = 9;
constexpr std::size_t kFloorAAt = 11;
constexpr std::size_t kFloorBAt = 32;
constexpr std::size_t kDigits = 20;
// Address space only: the file holds as many lines as keys, and the pages past its end are
// never touched. Far more keys than anyone approves.
constexpr std::size_t kReserve = 256 * 1024;
constexpr std::size_t kCapacity = (kReserve - kHeader.size()) / kLine;

std::string errorText(int error) {
  return std::error_code(error, std::system_category()).message();
}

void putDigits(char* at, std::uint64_t value) {
  for (std::size_t i = kDigits; i-- > 0;) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::optional<std::uint64_t> readDigits(const char* at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kDigits; ++i) {
    if (at[i] < '0' || at[i] > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(at[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> readId(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::uint32_t id = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    id = id << 4 | static_cast<std::uint32_t>(digit);
  }
  return id;
}

// The line of a key as opening writes it: both slots hold the floor.
std::string lineFor(std::uint32_t id, std::uint64_t floor) {
  char line[kLine + 1];
  std::snprintf(line, sizeof line, "%08x A %020llu %020llu\n", id,
                static_cast<unsigned long long>(floor), static_cast<unsigned long long>(floor));
  return std::string(line, kLine);
}

struct Line {
  std::uint32_t id;
  std::uint64_t floor;
  char slot;
};

// One line: the floor of the slot in use. The other slot may hold a write cut short.
std::optional<Line> readLine(const char* line) {
  if (line[8] != ' ' || line[10] != ' ' || line[31] != ' ' || line[kLine - 1] != '\n')
    return std::nullopt;
  const auto id = readId(std::string_view(line, 8));
  if (!id) return std::nullopt;
  std::optional<std::uint64_t> floor;
  if (line[kSlotAt] == 'A') {
    floor = readDigits(line + kFloorAAt);
  } else if (line[kSlotAt] == 'B') {
    floor = readDigits(line + kFloorBAt);
  }
  if (!floor) return std::nullopt;
  return Line{*id, *floor, line[kSlotAt]};
}

std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void keepHigher(std::map<std::uint32_t, std::uint64_t>& floors, std::uint32_t id,
                std::uint64_t floor) {
  auto [it, inserted] = floors.try_emplace(id, floor);
  if (!inserted && floor > it->second) it->second = floor;
}

}  // namespace

struct CounterFile::Shared {
  Shared(fs::path p, LogFunction l, Queue& q, Sync s, bool m)
      : path(std::move(p)), log(std::move(l)), syncs(q), sync(std::move(s)), mapFile(m) {}

  ~Shared() {
    if (base) ::munmap(base, kReserve);
    if (fd >= 0) ::close(fd);
  }

  void say(const std::string& line) const {
    if (log) log("Counters: " + line);
  }

  // Reads this file and the one of earlier versions and maps the file; it is written back
  // whole first unless it is exactly as this version leaves it.
  void open() {
    std::map<std::uint32_t, std::uint64_t> floors;
    std::vector<Line> order;  // the file's lines, when it can be used as it is
    bool intact = readOwn(floors, order);
    const fs::path legacy = path.parent_path() / kLegacyName;
    const bool migrating = readLegacy(legacy, floors);
    if (migrating || order.size() != floors.size()) intact = false;

    if (intact) {
      for (const Line& line : order) entries.push_back({line.id, line.floor, -1, line.slot});
      if (makeFilePrivate(path)) say(path.string() + " was readable by others; it is private now");
    } else {
      std::string content(kHeader);
      for (const auto& [id, floor] : floors) {
        content += lineFor(id, floor);
        entries.push_back({id, floor, -1, 'A'});
      }
      if (const std::error_code error = replaceFileAtomically(path, content)) {
        say("could not write " + path.string() + " (" + error.message() +
            "); replay floors are kept in memory only until the program ends");
        return;
      }
      if (migrating) {
        std::error_code ignored;
        fs::remove(legacy, ignored);
      }
    }
    const FileTarget target = resolveFileTarget(path);
    if (!target.refusal.empty()) {
      say(path.string() + " is not used: " + target.refusal +
          "; replay floors are kept in memory only until the program ends");
      return;
    }
    fd = ::open(target.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      say("could not open " + path.string() + " (" + errorText(errno) +
          "); replay floors are kept in memory only until the program ends");
      return;
    }
    void* mapping =
        mapFile ? ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    // Some file systems map files for reading only (9p without a write-back cache): the
    // floors are then written with a system call each, which a kill cannot lose either.
    if (mapping != MAP_FAILED) base = static_cast<char*>(mapping);
    lines = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].line = static_cast<long>(i);
  }

  // True when the file is there and every line of it reads; `order` then lists its lines.
  bool readOwn(std::map<std::uint32_t, std::uint64_t>& floors, std::vector<Line>& order) {
    const std::optional<std::string> text = readWhole(path);
    if (!text || text->empty()) return false;
    std::size_t unreadable = 0;
    if (text->compare(0, kHeader.size(), kHeader) != 0) {
      unreadable = 1;
    } else {
      std::size_t at = kHeader.size();
      for (; at + kLine <= text->size(); at += kLine) {
        if ((*text)[at + kLine - 1] == '\0') {
          // A key's line that a killed process had no time to finish (its end is written
          // last): not damage.
          ++unfinished;
        } else if (const auto line = readLine(text->data() + at)) {
          keepHigher(floors, line->id, line->floor);
          order.push_back(*line);
        } else {
          ++unreadable;
        }
      }
      if (at != text->size()) ++unreadable;
    }
    if (unreadable == 0) return unfinished == 0;
    keepAside(path, *text,
              std::to_string(unreadable) + " part(s) of it could not be read; keeping the " +
                  std::to_string(floors.size()) + " floor(s) that could");
    return false;
  }

  // True when the file is there and can go once its floors are in the new one.
  bool readLegacy(const fs::path& legacy, std::map<std::uint32_t, std::uint64_t>& floors) {
    const std::optional<std::string> text = readWhole(legacy);
    if (!text) return false;
    const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    std::size_t taken = 0;
    bool fits = parsed.is_object();
    if (fits) {
      for (const auto& [key, value] : parsed.items()) {
        const auto id = readId(key);
        if (!id || !value.is_number_unsigned()) {
          fits = false;
          continue;
        }
        keepHigher(floors, *id, value.get<std::uint64_t>());
        ++taken;
      }
    }
    if (!fits) {
      keepAside(legacy, *text,
                "it is not all floors; keeping the " + std::to_string(taken) + " that are");
    }
    return true;
  }

  void keepAside(const fs::path& file, const std::string& text, const std::string& why) {
    const fs::path aside = file.string() + ".bad";
    const std::error_code error = replaceFileAtomically(aside, text);
    say(file.string() + ": " + why +
        (error ? "; could not keep a copy (" + error.message() + ")"
               : "; the file is kept as " + aside.string()));
  }

  static off_t offsetOf(long line) {
    return static_cast<off_t>(kHeader.size() + static_cast<std::size_t>(line) * kLine);
  }

  // Bytes of a line, in place: a store into the mapping, or one write.
  void put(long line, std::size_t at, const char* bytes, std::size_t length) {
    if (base) {
      std::memcpy(base + offsetOf(line) + at, bytes, length);
    } else if (::pwrite(fd, bytes, length, offsetOf(line) + static_cast<off_t>(at)) !=
               static_cast<ssize_t>(length)) {
      failed("write to", errno);
    }
  }
  // The one byte that makes what was put before it count: stored after every earlier byte.
  void commit(long line, std::size_t at, char byte) {
    if (base) {
      std::atomic_ref<char>(base[offsetOf(line) + static_cast<off_t>(at)])
          .store(byte, std::memory_order_release);
    } else {
      put(line, at, &byte, 1);
    }
  }

  void failed(const char* what, int error) {
    if (!failureLogged)
      say(std::string("could not ") + what + " " + path.string() + " (" + errorText(error) + ")");
    failureLogged = true;
  }

  // A key's first floor: one more line, written whole before its last byte says so. Returns
  // its line, or -1 when it stays in memory.
  long append(std::uint32_t id, std::uint64_t floor) {
    if (fd < 0) return -1;
    if (lines >= kCapacity) {
      if (!fullLogged) say("no room for another key's floor; it is kept in memory only");
      fullLogged = true;
      return -1;
    }
    const auto size = offsetOf(static_cast<long>(lines) + 1);
    // Allocated now, so that writing the page later cannot fail for want of disk space.
    if (const int error = ::posix_fallocate(fd, 0, size); error != 0) {
      failed("add a key's floor to", error);
      return -1;
    }
    const auto line = static_cast<long>(lines++);
    const std::string text = lineFor(id, floor);
    put(line, 0, text.data(), kLine - 1);
    commit(line, kLine - 1, '\n');
    return line;
  }

  // A new floor goes into the slot not in use, then the slot letter flips to it.
  struct Entry;
  void write(Entry& entry) {
    const bool aInUse = entry.slot == 'A';
    char digits[kDigits];
    putDigits(digits, entry.floor);
    put(entry.line, aInUse ? kFloorBAt : kFloorAAt, digits, kDigits);
    entry.slot = aInUse ? 'B' : 'A';
    commit(entry.line, kSlotAt, entry.slot);
  }

  void syncNow() {
    if (sync) {
      sync();
    } else if (base) {
      ::msync(base, kReserve, MS_SYNC);
    } else if (fd >= 0) {
      ::fdatasync(fd);
    }
  }

  // With the mutex held.
  void armSync(const std::shared_ptr<Shared>& self) {
    if (armed || fd < 0) return;
    armed = true;
    syncs.asyncAfter(kSyncSeconds, [weak = std::weak_ptr<Shared>(self)] {
      const std::shared_ptr<Shared> shared = weak.lock();
      if (!shared) return;
      {
        std::lock_guard guard(shared->mutex);
        shared->armed = false;
      }
      shared->syncNow();
    });
  }

  struct Entry {
    std::uint32_t id;
    std::uint64_t floor;
    long line;  // in the file; -1: memory only
    char slot;  // in use
  };

  const fs::path path;
  const LogFunction log;
  Queue& syncs;
  Sync sync;
  const bool mapFile;
  int fd = -1;
  char* base = nullptr;  // fixed once opened

  mutable std::mutex mutex;
  std::vector<Entry> entries;
  std::size_t lines = 0;       // in the file
  std::size_t unfinished = 0;  // lines found empty at opening
  bool armed = false;
  bool fullLogged = false;
  bool failureLogged = false;
};

CounterFile::CounterFile(fs::path path, LogFunction log, Queue& syncs, Sync sync, bool map)
    : shared_(
          std::make_shared<Shared>(std::move(path), std::move(log), syncs, std::move(sync), map)) {
  shared_->open();
}

CounterFile::~CounterFile() = default;

fs::path CounterFile::defaultPath() {
  return xdgDir("XDG_CONFIG_HOME", ".config") / "kavren-vuvo" / "counter-floors";
}

const fs::path& CounterFile::path() const {
  return shared_->path;
}

bool CounterFile::inFile() const {
  return shared_->fd >= 0;
}

bool CounterFile::mapped() const {
  return shared_->base != nullptr;
}

std::map<std::uint32_t, std::uint64_t> CounterFile::load() const {
  std::lock_guard guard(shared_->mutex);
  std::map<std::uint32_t, std::uint64_t> floors;
  for (const Shared::Entry& entry : shared_->entries) floors[entry.id] = entry.floor;
  return floors;
}

void CounterFile::record(std::uint32_t keyId, std::uint64_t floor) {
  Shared& s = *shared_;
  std::lock_guard guard(s.mutex);
  Shared::Entry* found = nullptr;
  for (Shared::Entry& entry : s.entries) {
    if (entry.id == keyId) {
      found = &entry;
      break;
    }
  }
  if (found) {
    if (floor <= found->floor) return;
    found->floor = floor;
    if (found->line >= 0) s.write(*found);
  } else {
    s.entries.push_back({keyId, floor, s.append(keyId, floor), 'A'});
  }
  s.armSync(shared_);
}

void CounterFile::forgetAll() {
  Shared& s = *shared_;
  std::lock_guard guard(s.mutex);
  if (s.entries.empty()) return;
  s.entries.clear();
  if (s.fd < 0) return;
  // The pages past the new end are never touched again until a line is added there anew.
  if (::ftruncate(s.fd, static_cast<off_t>(kHeader.size())) != 0)
    s.say("could not empty " + s.path.string() + " (" + errorText(errno) + ")");
  s.lines = 0;
  s.armSync(shared_);
}

void CounterFile::flush() {
  if (shared_->fd >= 0) shared_->syncNow();
}

}  // namespace kavren
