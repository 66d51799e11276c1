#include "wifi/avahi_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace kavren {

namespace {

constexpr std::string_view kUnavailable =
    "Wi-Fi: DNS-SD unavailable (no Avahi daemon); phones must be given this computer's address";
// Enough for "name #2" to "name #9" and then some; a name still taken after that many tries
// means something keeps claiming every name, and retrying would only spin.
constexpr int kMaxRenames = 12;

struct ThreadedPollFree {
  void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct ClientFree {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct EntryGroupFree {
  void operator()(AvahiEntryGroup* group) const { avahi_entry_group_free(group); }
};
struct StringListFree {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
struct AvahiTextFree {
  void operator()(char* text) const { avahi_free(text); }
};
struct TimeoutFree {
  const AvahiPoll* api = nullptr;
  void operator()(AvahiTimeout* timeout) const { api->timeout_free(timeout); }
};

using AvahiText = std::unique_ptr<char, AvahiTextFree>;

struct WatchFree {
  const AvahiPoll* api = nullptr;
  void operator()(AvahiWatch* watch) const { api->watch_free(watch); }
};

std::string errorText(int error) {
  return avahi_strerror(error);
}

// Where the system bus listens, when that is a file: the address in the environment, else
// libdbus's default. Empty for any other kind of address.
std::filesystem::path systemBusSocket() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string text = address && *address ? address : "unix:path=/var/run/dbus/system_bus_socket";
  text = text.substr(0, text.find(';'));
  const std::string prefix = "unix:path=";
  if (text.rfind(prefix, 0) != 0) return {};
  text = text.substr(prefix.size());
  return text.substr(0, text.find(','));
}

// The nearest folder on the way to `path` that exists: where `path` will appear.
std::filesystem::path nearestFolder(std::filesystem::path path) {
  std::error_code error;
  while (path.has_relative_path()) {
    path = path.parent_path();
    if (std::filesystem::is_directory(path, error)) return path;
  }
  return path;
}

}  // namespace

// Lives on Avahi's thread: every member is touched there only, or before that thread
// starts and after it has been joined.
struct AvahiAdvertiser::Impl {
  Impl(ServiceAdvertisement s, std::uint16_t p, Log l)
      : service(std::move(s)), port(p), logLine(std::move(l)) {}

  ~Impl() {
    if (running) avahi_threaded_poll_stop(poll.get());
    // The group before the client that owns it (freeing it withdraws the service), all
    // before the poll they run on.
    group.reset();
    client.reset();
    retry.reset();
    stopWatchingBus();
    poll.reset();
  }

  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll.get()); }

  static void onRetry(AvahiTimeout*, void* self) { static_cast<Impl*>(self)->reconnect(); }
  static void onBusFolder(AvahiWatch*, int, AvahiWatchEvent, void* self) {
    static_cast<Impl*>(self)->busFolderChanged();
  }
  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<Impl*>(self)->clientChanged(c, state);
  }
  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<Impl*>(self)->groupChanged(g, state);
  }

  // A client that failed is replaced rather than revived: after the daemon restarts, its old
  // D-Bus connection and entry group are gone for good.
  void reconnect() {
    group.reset();
    client.reset();
    int error = 0;
    // NO_FAIL: with the bus up but no daemon, the client waits for the daemon instead of
    // failing. Without a system bus at all it still fails, and we try again later.
    AvahiClient* made =
        avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &Impl::onClient, this, &error);
    if (!made) {
      unavailable();
      if (!watchForBus()) retryIn(kRetrySeconds);
      return;
    }
    client.reset(made);
  }

  // Without a system bus there is nothing to try until its socket appears: rather than
  // waking every few seconds, wait for the folder on its way to change. False when the bus
  // socket is there (the failure was something else) or cannot be watched.
  bool watchForBus() {
    const std::filesystem::path socket = systemBusSocket();
    struct stat info{};
    if (socket.empty() || ::stat(socket.c_str(), &info) == 0) return false;
    stopWatchingBus();
    busEvents = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (busEvents < 0) return false;
    const std::filesystem::path folder = nearestFolder(socket);
    if (::inotify_add_watch(busEvents, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
      stopWatchingBus();
      return false;
    }
    busWatch = {api()->watch_new(api(), busEvents, AVAHI_WATCH_IN, &Impl::onBusFolder, this),
                WatchFree{api()}};
    if (!busWatch) stopWatchingBus();
    return static_cast<bool>(busWatch);
  }

  void stopWatchingBus() {
    busWatch.reset();
    if (busEvents >= 0) ::close(busEvents);
    busEvents = -1;
  }

  // Something appeared on the way to the bus socket: the socket itself, or a folder on its
  // way (which is then watched in turn).
  void busFolderChanged() {
    alignas(inotify_event) char events[4096];
    while (::read(busEvents, events, sizeof events) > 0) {
    }
    stopWatchingBus();
    reconnect();
  }

  void retryIn(int seconds) {
    timeval when{};
    avahi_elapse_time(&when, static_cast<unsigned>(seconds) * 1000u, 0);
    api()->timeout_update(retry.get(), &when);
  }

  void unavailable() {
    // One line per outage, not one per attempt.
    if (unavailableLogged) return;
    unavailableLogged = true;
    log(kUnavailable);
  }

  // `c` may still be on its way into `client` (avahi_client_new reports the first state
  // before it returns), so the callbacks use the pointer they are given.
  void clientChanged(AvahiClient* c, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is renaming the host; records go back up once it runs again.
        if (group) avahi_entry_group_reset(group.get());
        break;
      case AVAHI_CLIENT_CONNECTING:
        unavailable();
        break;
      case AVAHI_CLIENT_FAILURE:
        // Daemon gone or restarted. Freeing the client inside its own callback is not safe,
        // so the replacement is made from the poll's timer.
        unavailable();
        retryIn(kRetrySeconds);
        break;
    }
  }

  void publish(AvahiClient* c) {
    if (!group) {
      AvahiEntryGroup* made = avahi_entry_group_new(c, &Impl::onGroup, this);
      if (!made) {
        log("Wi-Fi: DNS-SD advertisement failed — " + errorText(avahi_client_errno(c)));
        return;
      }
      group.reset(made);
    }
    if (!avahi_entry_group_is_empty(group.get())) return;
    if (!name) {
      const char* host = avahi_client_get_host_name(c);
      name.reset(avahi_strdup(host ? host : "Kavren Vuvo"));
    }
    addService(group.get());
  }

  void addService(AvahiEntryGroup* g) {
    // Avahi keeps TXT lists last entry first; adding in record order puts them on the
    // wire in record order.
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : service.txt)
      list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
    std::unique_ptr<AvahiStringList, StringListFree> txt(list);
    for (int attempt = 0; attempt < kMaxRenames; ++attempt) {
      int result = avahi_entry_group_add_service_strlst(
          g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{}, name.get(),
          service.type.c_str(), nullptr, nullptr, port, txt.get());
      if (result == AVAHI_ERR_COLLISION) {
        rename();
        avahi_entry_group_reset(g);
        continue;
      }
      if (result >= 0) result = avahi_entry_group_commit(g);
      if (result < 0) log("Wi-Fi: DNS-SD advertisement failed — " + errorText(result));
      return;
    }
    log("Wi-Fi: DNS-SD advertisement failed — " + errorText(AVAHI_ERR_COLLISION));
  }

  void rename() {
    AvahiText next(avahi_alternative_service_name(name.get()));
    log("Wi-Fi: DNS-SD name \"" + std::string(name.get()) + "\" is taken; advertising as \"" +
        std::string(next.get()) + "\"");
    name = std::move(next);
  }

  void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        unavailableLogged = false;
        log("Wi-Fi: advertised over DNS-SD as \"" + std::string(name.get()) + "\"");
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another machine on the network already uses the name.
        rename();
        avahi_entry_group_reset(g);
        addService(g);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        log("Wi-Fi: DNS-SD advertisement failed — " +
            errorText(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void log(std::string_view line) {
    if (logLine) logLine(line);
  }

  ServiceAdvertisement service;
  std::uint16_t port;
  Log logLine;
  std::unique_ptr<AvahiThreadedPoll, ThreadedPollFree> poll;
  std::unique_ptr<AvahiTimeout, TimeoutFree> retry;
  // While the system bus is missing: an inotify descriptor on the folder where it appears.
  int busEvents = -1;
  std::unique_ptr<AvahiWatch, WatchFree> busWatch;
  std::unique_ptr<AvahiClient, ClientFree> client;
  std::unique_ptr<AvahiEntryGroup, EntryGroupFree> group;
  AvahiText name;
  bool unavailableLogged = false;
  bool running = false;
};

std::unique_ptr<AvahiAdvertiser> AvahiAdvertiser::start(ServiceAdvertisement service,
                                                        std::uint16_t port, Log log) {
  auto impl = std::make_unique<Impl>(std::move(service), port, std::move(log));
  impl->poll.reset(avahi_threaded_poll_new());
  if (!impl->poll) return nullptr;
  const AvahiPoll* api = impl->api();
  // The first client is made on Avahi's thread too, so no D-Bus call ever runs on the
  // caller's queue.
  timeval now{};
  avahi_elapse_time(&now, 0, 0);
  impl->retry = {api->timeout_new(api, &now, &Impl::onRetry, impl.get()), TimeoutFree{api}};
  if (!impl->retry) return nullptr;
  if (avahi_threaded_poll_start(impl->poll.get()) < 0) return nullptr;
  impl->running = true;
  return std::unique_ptr<AvahiAdvertiser>(new AvahiAdvertiser(std::move(impl)));
}

AvahiAdvertiser::AvahiAdvertiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AvahiAdvertiser::~AvahiAdvertiser() = default;

}  // namespace kavren
