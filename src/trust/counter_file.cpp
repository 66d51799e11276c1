#include "trust/counter_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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
#include <thread>
#include <unordered_map>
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

// ---- Faults in a mapping ---------------------------------------------------------------------
// A store into a page of a shared mapping raises SIGBUS when the file no longer reaches that
// page (someone truncated it) or the file system cannot give the page a block (a copy-on-write
// file system that is full). For the mappings registered here the handler puts a private page
// where the file's was, so that the store completes, and wakes the store's watcher, which
// rewrites the file from the floors held in memory. Any other SIGBUS goes where it went before.

struct Guard {
  std::atomic<char*> base{nullptr};
  std::atomic<int> wake{-1};
  std::atomic<bool> faulted{false};
};
constexpr std::size_t kGuards = 16;
Guard guards[kGuards];
struct sigaction previousBus{};
std::atomic<long> pageSize{4096};

void onBus(int signal, siginfo_t* info, void* context) {
  char* const at = static_cast<char*>(info->si_addr);
  const long page = pageSize.load(std::memory_order_relaxed);
  for (Guard& guard : guards) {
    char* const base = guard.base.load(std::memory_order_acquire);
    if (!base || at < base || at >= base + kReserve) continue;
    char* const start = base + (at - base) / page * page;
    // Async-signal-safe, as is the write below.
    if (::mmap(start, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      break;
    guard.faulted.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(guard.wake.load(), &one, sizeof one);
    return;
  }
  if ((previousBus.sa_flags & SA_SIGINFO) != 0 && previousBus.sa_sigaction) {
    previousBus.sa_sigaction(signal, info, context);
  } else if (previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
    previousBus.sa_handler(signal);
  } else {
    // The fault repeats once this returns, and the default action ends the process as it
    // would have without us.
    ::signal(SIGBUS, SIG_DFL);
  }
}

// Returns the guard's index, or -1 when every guard is taken (the store then runs unguarded,
// as it did before there were guards).
int guardMapping(char* base, int wake) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    pageSize = ::sysconf(_SC_PAGESIZE);
    struct sigaction action{};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previousBus);
  });
  static std::mutex taking;
  std::lock_guard lock(taking);
  for (std::size_t i = 0; i < kGuards; ++i) {
    if (guards[i].base.load() != nullptr) continue;
    guards[i].wake = wake;
    guards[i].faulted = false;
    guards[i].base.store(base, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void unguardMapping(int index) {
  if (index >= 0) guards[index].base.store(nullptr, std::memory_order_release);
}

}  // namespace

struct CounterFile::Shared {
  Shared(fs::path p, LogFunction l, Queue& q, Sync s, bool m, bool w)
      : path(std::move(p)), log(std::move(l)), syncs(q), sync(std::move(s)), mapFile(m), watch(w) {}

  ~Shared() {
    if (watcher.joinable()) {
      stopping = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto ignored = ::write(wakeFd, &one, sizeof one);
      watcher.join();
    }
    unguardMapping(guardIndex);
    if (base) ::munmap(base, kReserve);
    if (fd >= 0) ::close(fd);
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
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
      for (const Line& line : order) add(line.id, line.floor, -1, line.slot);
      if (makeFilePrivate(path)) say(path.string() + " was readable by others; it is private now");
    } else {
      for (const auto& [id, floor] : floors) add(id, floor, -1, 'A');
      if (const std::error_code error = replaceFileAtomically(path, contentOf(entries.size()))) {
        say("could not write " + path.string() + " (" + error.message() +
            "); replay floors are kept in memory only until the program ends");
        return;
      }
      if (migrating) {
        std::error_code ignored;
        fs::remove(legacy, ignored);
      }
    }
    const FileTarget resolved = resolveFileTarget(path);
    if (!resolved.refusal.empty()) {
      say(path.string() + " is not used: " + resolved.refusal +
          "; replay floors are kept in memory only until the program ends");
      return;
    }
    target = resolved.path;
    fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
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
    startWatching();
  }

  // The file as this version writes it, with the first `count` floors in memory.
  std::string contentOf(std::size_t count) const {
    std::string content(kHeader);
    for (std::size_t i = 0; i < count; ++i) content += lineFor(entries[i].id, entries[i].floor);
    return content;
  }

  void add(std::uint32_t id, std::uint64_t floor, long line, char slot) {
    index.emplace(id, entries.size());
    entries.push_back({id, floor, line, slot});
  }

  // True when the file is there and every line of it reads; `order` then lists its lines.
  // `quiet`: a file found damaged is not kept aside (it is about to be rewritten anyway).
  bool readOwn(std::map<std::uint32_t, std::uint64_t>& floors, std::vector<Line>& order,
               bool quiet = false) {
    const std::optional<std::string> text = readWhole(path);
    if (!text || text->empty()) return false;
    std::size_t unreadable = 0;
    std::size_t unfinishedHere = 0;
    if (text->compare(0, kHeader.size(), kHeader) != 0) {
      unreadable = 1;
    } else {
      std::size_t at = kHeader.size();
      for (; at + kLine <= text->size(); at += kLine) {
        if ((*text)[at + kLine - 1] == '\0') {
          // A key's line that a killed process had no time to finish (its end is written
          // last): not damage.
          ++unfinishedHere;
        } else if (const auto line = readLine(text->data() + at)) {
          keepHigher(floors, line->id, line->floor);
          order.push_back(*line);
        } else {
          ++unreadable;
        }
      }
      if (at != text->size()) ++unreadable;
    }
    if (!quiet) unfinished += unfinishedHere;
    if (unreadable == 0) return unfinishedHere == 0;
    if (!quiet) {
      keepAside(path, *text,
                std::to_string(unreadable) + " part(s) of it could not be read; keeping the " +
                    std::to_string(floors.size()) + " floor(s) that could");
    }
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

  // Without the mutex: the recording thread never waits for the disk.
  void syncNow() {
    char* mapped = nullptr;
    int file = -1;
    {
      std::lock_guard guard(mutex);
      mapped = base;
      file = fd;
    }
    if (file < 0) return;
    if (sync) {
      sync();
    } else if (mapped) {
      ::msync(mapped, kReserve, MS_SYNC);
    } else {
      ::fdatasync(file);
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
      // A file system that reports no change (9p) still has its damage mended here.
      shared->verify();
      shared->syncNow();
    });
  }

  // ---- A file that changes under us ---------------------------------------------------------
  // Someone else may cut the file short (a second run of the program forgetting every phone),
  // replace it, remove it or write into it, and a full copy-on-write file system may refuse a
  // page. Whatever it is, the floors in memory are the truth: the file is rewritten from them
  // at once (the watcher hears of the change from the kernel, or from the fault handler), so
  // that a restart still refuses every frame accepted before.

  enum class Damage { none, fault, replaced, shrunk, changed };

  static const char* describe(Damage damage) {
    switch (damage) {
      case Damage::fault:
        return "a page of it could not be written";
      case Damage::replaced:
        return "it was replaced or removed";
      case Damage::shrunk:
        return "it was cut short";
      case Damage::changed:
        return "its lines were changed";
      case Damage::none:
        break;
    }
    return "";
  }

  // With the mutex held and the file open.
  Damage inspect() {
    if (guardIndex >= 0 && guards[guardIndex].faulted.exchange(false)) return Damage::fault;
    struct stat own{};
    struct stat named{};
    if (::fstat(fd, &own) != 0 || own.st_nlink == 0) return Damage::replaced;
    if (::stat(target.c_str(), &named) != 0 || named.st_ino != own.st_ino ||
        named.st_dev != own.st_dev)
      return Damage::replaced;
    if (own.st_size < offsetOf(static_cast<long>(lines))) return Damage::shrunk;
    // Read through the mapping: a truncation racing with this read faults into the handler,
    // which leaves a blank page, and so reads as changed. Without a mapping, read it.
    const char* view = base;
    std::string read;
    if (!view) {
      read.resize(static_cast<std::size_t>(offsetOf(static_cast<long>(lines))));
      if (::pread(fd, read.data(), read.size(), 0) != static_cast<ssize_t>(read.size()))
        return Damage::shrunk;
      view = read.data();
    }
    if (std::memcmp(view, kHeader.data(), kHeader.size()) != 0) return Damage::changed;
    for (const Entry& entry : entries) {
      if (entry.line < 0) continue;
      const auto line = readLine(view + offsetOf(entry.line));
      if (!line || line->id != entry.id || line->floor != entry.floor || line->slot != entry.slot)
        return Damage::changed;
    }
    if (guardIndex >= 0 && guards[guardIndex].faulted.exchange(false)) return Damage::fault;
    return Damage::none;
  }

  // Looks at the file and mends it when it changed under us. Any thread but one holding the
  // mutex; the recording thread waits for it only while the new file is put in place.
  void verify() {
    std::unique_lock lock(mutex);
    for (int attempt = 0; attempt < 3 && fd >= 0; ++attempt) {
      const Damage damage = inspect();
      if (damage == Damage::none) return;
      const std::uint64_t generation = forgets;
      lock.unlock();
      // Another run of the program may have written the file: what it holds is kept too.
      std::map<std::uint32_t, std::uint64_t> found;
      std::vector<Line> order;
      const bool readable = readOwn(found, order, true);
      lock.lock();
      if (forgets != generation || fd < 0) continue;
      bool covered = readable && damage == Damage::replaced && order.size() == found.size();
      for (const auto& [id, floor] : found) {
        if (const auto it = index.find(id); it == index.end()) {
          add(id, floor, -1, 'A');
        } else if (floor > entries[it->second].floor) {
          entries[it->second].floor = floor;
        } else if (floor < entries[it->second].floor) {
          covered = false;
        }
      }
      if (covered && found.size() == entries.size()) {
        // A copy that holds every floor we do (another run's, after it mended the file): use
        // it as it is, so that two runs never take turns replacing each other's file.
        std::vector<Entry> adopted;
        for (const Line& line : order) adopted.push_back({line.id, line.floor, 0, line.slot});
        if (reopen(adopted, false)) {
          say(path.string() + " was replaced by a copy that holds every floor; using it");
          return;
        }
        continue;
      }
      const std::size_t count = entries.size();
      const std::string content = contentOf(count);
      lock.unlock();
      const std::error_code error = replaceFileAtomically(path, content);
      lock.lock();
      if (forgets != generation || fd < 0) continue;
      if (error) {
        say(path.string() + " changed under the program (" + describe(damage) +
            ") and could not be rewritten (" + error.message() +
            "); replay floors are kept in memory only until the program ends");
        stopFile();
        return;
      }
      // Floors raised and keys added while the file was being written go in now.
      std::vector<Entry> written(entries.begin(),
                                 entries.begin() + static_cast<std::ptrdiff_t>(count));
      for (Entry& entry : written) entry.slot = 'A';
      if (reopen(written, true)) {
        say(path.string() + " changed under the program (" + describe(damage) +
            "); rewritten from the " + std::to_string(entries.size()) + " floor(s) in memory");
        return;
      }
    }
  }

  // With the mutex held: `order` (in file order, with their floors as written) is what the new
  // file at `target` holds; it takes the old file's place in the mapping. Keys in memory but
  // not in `order` are appended, higher floors in memory written. False, with the floors in
  // memory only, when it cannot be opened or mapped.
  bool reopen(const std::vector<Entry>& order, bool logFailures) {
    const int opened = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (opened < 0) {
      if (logFailures)
        say("could not open " + path.string() + " again (" + errorText(errno) +
            "); replay floors are kept in memory only until the program ends");
      stopFile();
      return false;
    }
    if (base && ::mmap(base, kReserve, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, opened, 0) ==
                    MAP_FAILED) {
      say("could not map " + path.string() + " again (" + errorText(errno) +
          "); replay floors are kept in memory only until the program ends");
      ::close(opened);
      stopFile();
      return false;
    }
    if (guardIndex >= 0) guards[guardIndex].faulted = false;
    ::close(fd);
    fd = opened;
    // Memory's floors, in the new file's order; what only memory holds after them.
    std::unordered_map<std::uint32_t, std::size_t> at;
    for (std::size_t i = 0; i < order.size(); ++i) at.emplace(order[i].id, i);
    std::vector<Entry> fresh(order);
    std::vector<Entry> appended;
    for (const Entry& entry : entries) {
      if (const auto it = at.find(entry.id); it != at.end()) {
        Entry& line = fresh[it->second];
        line.line = static_cast<long>(it->second);
        if (entry.floor > line.floor) {
          line.floor = entry.floor;
          write(line);
        }
      } else {
        appended.push_back(entry);
      }
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i].line = static_cast<long>(i);
    lines = fresh.size();
    entries = std::move(fresh);
    index.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].id, i);
    for (const Entry& entry : appended)
      add(entry.id, entry.floor, append(entry.id, entry.floor), 'A');
    watchFile();
    return true;
  }

  // With the mutex held: the floors stay in memory only from now on.
  void stopFile() {
    unguardMapping(guardIndex);
    guardIndex = -1;
    if (base) ::munmap(base, kReserve);
    base = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    for (Entry& entry : entries) entry.line = -1;
    lines = 0;
  }

  void startWatching() {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (base && wakeFd >= 0) guardIndex = guardMapping(base, wakeFd);
    if (!watch || wakeFd < 0) return;
    inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd < 0) return;
    // The folder tells of the name being replaced or removed; the file of being cut short or
    // written into (our own stores into the mapping raise no event; our own writes, where the
    // file is not mapped, would raise one per floor, so those are left to the sync's check).
    ::inotify_add_watch(inotifyFd, target.parent_path().c_str(),
                        IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    watchFile();
    watcher = std::thread([this] { watchLoop(); });
  }

  void watchFile() {
    if (inotifyFd < 0) return;
    ::inotify_add_watch(inotifyFd, target.c_str(),
                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | (base ? IN_MODIFY : 0u));
  }

  void watchLoop() {
    pollfd polled[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    const std::string name = target.filename().string();
    while (!stopping) {
      if (::poll(polled, 2, -1) < 0 && errno != EINTR) return;
      bool look = false;
      if (polled[1].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto ignored = ::read(wakeFd, &count, sizeof count);
        look = true;
      }
      if (polled[0].revents) {
        ssize_t got = 0;
        while ((got = ::read(inotifyFd, buffer, sizeof buffer)) > 0) {
          for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events on the folder name a file; only ours matters.
            if (event->len == 0 || name == event->name) look = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
      }
      if (look && !stopping) verify();
    }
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
  const bool watch;

  mutable std::mutex mutex;
  fs::path target;       // the file `path` names
  int fd = -1;           // -1: memory only
  char* base = nullptr;  // the mapping's address, the same for every file mapped there
  int guardIndex = -1;   // in the fault handler's table
  std::vector<Entry> entries;
  std::unordered_map<std::uint32_t, std::size_t> index;  // into entries, by key id
  std::size_t lines = 0;                                 // in the file
  std::size_t unfinished = 0;                            // lines found empty at opening
  std::uint64_t forgets = 0;
  bool armed = false;
  bool fullLogged = false;
  bool failureLogged = false;

  int inotifyFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread watcher;
};
CounterFile::CounterFile(fs::path path, LogFunction log, Queue& syncs, Sync sync, bool map,
                         bool watch)
    : shared_(std::make_shared<Shared>(std::move(path), std::move(log), syncs, std::move(sync), map,
                                       watch)) {
  std::lock_guard guard(shared_->mutex);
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
  std::lock_guard guard(shared_->mutex);
  return shared_->fd >= 0;
}

bool CounterFile::mapped() const {
  std::lock_guard guard(shared_->mutex);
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
  if (const auto it = s.index.find(keyId); it != s.index.end()) {
    Shared::Entry& found = s.entries[it->second];
    if (floor <= found.floor) return;
    found.floor = floor;
    if (found.line >= 0) s.write(found);
  } else {
    s.add(keyId, floor, s.append(keyId, floor), 'A');
  }
  s.armSync(shared_);
}

void CounterFile::forgetAll() {
  Shared& s = *shared_;
  std::lock_guard guard(s.mutex);
  if (s.entries.empty()) return;
  s.entries.clear();
  s.index.clear();
  ++s.forgets;
  if (s.fd < 0) return;
  // The pages past the new end are never touched again until a line is added there anew.
  if (::ftruncate(s.fd, static_cast<off_t>(kHeader.size())) != 0)
    s.say("could not empty " + s.path.string() + " (" + errorText(errno) + ")");
  s.lines = 0;
  s.armSync(shared_);
}

void CounterFile::flush() {
  shared_->verify();
  shared_->syncNow();
}

}  // namespace kavren
