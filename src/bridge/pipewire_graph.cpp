/*
 * Reads the user's PipeWire graph for Bluetooth MIDI phone nodes and MIDI ports, and makes links
 * between ports, through libpipewire opened with dlopen. watch() loads the library, makes a thread
 * loop and context kept until destruction, and starts a supervisor thread. The supervisor
 * connects, blocks on the wake fd until the daemon is lost or stop is asked, disconnects, then
 * waits for the socket to appear or a doubling pause before connecting again. Registry callbacks
 * on PipeWire's thread rebuild a View under a mutex and call the change block, which view() copies
 * for any thread. Links are proxies kept in a map under the loop's lock, with states fed by proxy
 * and link events; that lock is always taken before the mutex, never inside it.
 */
#include "bridge/pipewire_graph.h"

#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/event_fd.h"
#include "support/unique_fd.h"

namespace kavren {

namespace {

// ---- The library, opened at run time ---------------------------------------------------------

// Only functions the library exports; the core, registry and link calls are inline in its
// headers (they go through the objects' method tables).
#define KAVREN_PIPEWIRE_FUNCTIONS(X) \
  X(pw_init)                         \
  X(pw_thread_loop_new)              \
  X(pw_thread_loop_destroy)          \
  X(pw_thread_loop_start)            \
  X(pw_thread_loop_stop)             \
  X(pw_thread_loop_lock)             \
  X(pw_thread_loop_unlock)           \
  X(pw_thread_loop_get_loop)         \
  X(pw_context_new)                  \
  X(pw_context_destroy)              \
  X(pw_context_connect)              \
  X(pw_core_disconnect)              \
  X(pw_proxy_add_listener)           \
  X(pw_proxy_destroy)

// One pointer per exported function named in the list, each typed as the library's own
// declaration, so the calls are checked like direct ones.
struct Libpipewire {
#define KAVREN_MEMBER(name) decltype(&::name) name = nullptr;
  KAVREN_PIPEWIRE_FUNCTIONS(KAVREN_MEMBER)
#undef KAVREN_MEMBER

  // Null when the library is not installed or lacks a function. Loaded once, never unloaded.
  static const Libpipewire* load() {
    // A function-local static is initialised once even under concurrent calls, and a failed load
    // is remembered as null, so later calls never try dlopen again.
    static const Libpipewire* const loaded = []() -> const Libpipewire* {
      void* handle = ::dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
      if (!handle) return nullptr;
      static Libpipewire lib;
      bool complete = true;
// Any single symbol that cannot be found clears `complete`, so a partly matching library counts as
// absent.
#define KAVREN_RESOLVE(name)                                              \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  complete = complete && lib.name;
      KAVREN_PIPEWIRE_FUNCTIONS(KAVREN_RESOLVE)
#undef KAVREN_RESOLVE
      if (!complete) return nullptr;
      // Initialised once, before anything else of the library is used.
      lib.pw_init(nullptr, nullptr);
      return &lib;
    }();
    return loaded;
  }
};
#undef KAVREN_PIPEWIRE_FUNCTIONS

// ---- What the registry says --------------------------------------------------------------------

// The factory of the nodes PipeWire's Bluetooth plugin makes for BLE-MIDI devices.
constexpr std::string_view kPhoneFactory = "api.bluez5.midi.node";

// Gives an empty view both for a null dictionary and for a missing key, so callers compare against
// a key's value without null checks; a missing key and an empty value look alike.
std::string_view lookup(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? std::string_view(value) : std::string_view();
}

bool isPhoneNode(const spa_dict* props) {
  if (lookup(props, "factory.name") == kPhoneFactory) return true;
  // Where the factory is not among the global's properties, what the plugin sets on its node.
  return lookup(props, PW_KEY_DEVICE_API) == "bluez5" &&
         lookup(props, PW_KEY_MEDIA_CLASS) == "Midi/Bridge";
}

// MIDI ports only: "8 bit raw midi" (PipeWire 0.3) or "32 bit raw UMP" (1.x).
bool isMidiPort(const spa_dict* props) {
  // An absent format gives an empty view, which matches neither word, so that port is not MIDI.
  const std::string_view dsp = lookup(props, PW_KEY_FORMAT_DSP);
  return dsp.find("midi") != std::string_view::npos || dsp.find("UMP") != std::string_view::npos;
}

// Only plain decimal digits pass: signs, spaces and empty text give nothing. The check before each
// step keeps the value within 32 bits: "123" gives 123, while "4294967295" is rejected once its
// prefix 429496729 exceeds 100000000.
std::optional<std::uint32_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > 100000000) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Where the daemon's socket appears: its folder and its name.
std::pair<std::string, std::string> socketPlace() {
  // PIPEWIRE_REMOTE replaces the default name; a value with a slash is split at its last one, so
  // "/tmp/pw-sock" gives the folder "/tmp" and the name "pw-sock".
  std::string name = "pipewire-0";
  if (const char* remote = std::getenv("PIPEWIRE_REMOTE"); remote && *remote) name = remote;
  if (const auto slash = name.rfind('/'); slash != std::string::npos)
    return {name.substr(0, slash), name.substr(slash + 1)};
  // Otherwise the folder is the first non-empty of these variables; with neither set the folder is
  // empty and run() adds no watch, leaving only the pause.
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
    if (const char* dir = std::getenv(variable); dir && *dir) return {dir, name};
  return {"", name};
}

// The retry pause runs 1, 2, 4, 8, 16 and 32 seconds, and then stays at 60, because 64 is clamped.
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(60);

}  // namespace

// ---- The adapter
// ---------------------------------------------------------------------------------

struct PipeWireGraph::Impl {
  // Each link lives on the heap behind its map entry, so its address stays fixed while the proxy's
  // callbacks hold it as their data pointer, and `owner` leads those static callbacks back to the
  // adapter.
  struct Link {
    Impl* owner = nullptr;
    GraphLink handle = 0;
    pw_proxy* proxy = nullptr;
    spa_hook proxyHook{};
    spa_hook linkHook{};
    GraphLinkState state = GraphLinkState::kPending;  // under mutex
  };

  // Only the log is stored; the library, loop and supervisor wait for watch().
  explicit Impl(LogFunction logFunction) : log(std::move(logFunction)) {}

  LogFunction log;
  // Null until watch() loads the library; the public methods test it before touching anything
  // else.
  const Libpipewire* pw = nullptr;
  // Called on the supervisor's thread after a connect or a disconnect, and on PipeWire's thread
  // after a registry or link state change.
  ChangeBlock changed;

  // PipeWire's objects: made and used under the thread loop's lock (its own thread holds it
  // while it calls us back).
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreHook{};
  spa_hook registryHook{};
  // Cleared on every disconnect, so handles from an earlier connection no longer resolve and read
  // as failed.
  std::map<GraphLink, std::unique_ptr<Link>> links;
  // Starts at 1 because 0 is what link() returns when it makes nothing.
  GraphLink nextLink = 1;

  // What view() and linkState() read, from any thread; taken inside the loop's lock, never
  // around it.
  std::mutex mutex;
  // Replaced with an empty view on every connect and disconnect; the registry callbacks then fill
  // it one global at a time.
  View current;

  // The supervisor: connects, notices the daemon go, waits for it to come back.
  EventFd wake;
  // Set only by the destructor; both the supervisor's checks and waitFor read it.
  bool stopping = false;      // under mutex
  // Cleared at the start of each connect, so a loss from an earlier connection cannot end the next
  // wait at once.
  bool disconnected = false;  // under mutex: the daemon went
  std::thread supervisor;

  // The supervisor is stopped first so it cannot connect or disconnect during teardown; the
  // proxies, core and context then go under the loop's lock, and the loop thread is stopped only
  // after that lock is released.
  ~Impl() {
    if (supervisor.joinable()) {
      {
        std::lock_guard guard(mutex);
        stopping = true;
      }
      wake.signal();
      supervisor.join();
    }
    // `loop` is only set by start(), which runs only once the library is loaded, so `pw` is never
    // null here.
    if (loop) {
      pw->pw_thread_loop_lock(loop);
      disconnect();
      if (context) pw->pw_context_destroy(context);
      pw->pw_thread_loop_unlock(loop);
      pw->pw_thread_loop_stop(loop);
      pw->pw_thread_loop_destroy(loop);
    }
  }

  // Empty when watch() did not get as far as starting the supervisor.
  void tell() {
    if (changed) changed();
  }

  // ---- Supervisor thread ----

  // PipeWire's loop and context, made before the supervisor starts and kept until the end:
  // false when the library cannot make them.
  bool start() {
    // The loop's thread runs before the context exists, so the context is made under the loop's
    // lock.
    loop = pw->pw_thread_loop_new("kavren-pipewire", nullptr);
    if (!loop) return false;
    if (pw->pw_thread_loop_start(loop) < 0) {
      pw->pw_thread_loop_destroy(loop);
      loop = nullptr;
      return false;
    }
    // Once the loop thread runs, PipeWire calls may only be made while holding its lock.
    pw->pw_thread_loop_lock(loop);
    context = pw->pw_context_new(pw->pw_thread_loop_get_loop(loop), nullptr, 0);
    pw->pw_thread_loop_unlock(loop);
    return context != nullptr;
  }

  // The supervisor's whole life: one pass per connection attempt, until stop is asked.
  void run() {
    const auto [folder, socketName] = socketPlace();
    // Non-blocking so that draining the events ends when the queue is empty; without a valid fd or
    // a folder, only the pause wakes the loop.
    UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch && !folder.empty())
      (void)inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);

    auto pause = std::chrono::milliseconds(kFirstPause);
    for (;;) {
      // A successful connect resets the pause and tells the listener about the new, still empty,
      // connected view.
      if (connect()) {
        pause = kFirstPause;
        tell();
        // Until the daemon goes (or we stop): nothing to do here meanwhile.
        while (!waitFor(-1, -1, socketName)) {
        }
        // Disconnecting happens here on the supervisor rather than in the error callback, under
        // the loop's lock like every change to the proxies.
        pw->pw_thread_loop_lock(loop);
        disconnect();
        pw->pw_thread_loop_unlock(loop);
        tell();
      }
      // Reached both after a failed connect and after a lost daemon, so stop is checked before any
      // further wait.
      if (isStopping()) return;
      // The socket's appearance wakes us; a socket that is there and refuses does not, so the
      // pause is the fallback, doubling so that a broken daemon costs next to nothing.
      (void)waitFor(watch.get(), static_cast<int>(pause.count()), socketName);
      if (isStopping()) return;
      // The pause only doubles and is capped at a minute; it returns to one second only after a
      // successful connect.
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    }
  }

  bool isStopping() {
    std::lock_guard guard(mutex);
    return stopping;
  }

  // Sleeps until the wake fd (stop, or the daemon went: true), the socket's appearance in the
  // watched folder (false) or the timeout (false).
  bool waitFor(int inotifyFd, int timeoutMs, const std::string& socketName) {
    // A negative inotify fd is left out through `count`, so only the wake fd is polled.
    pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {inotifyFd, POLLIN, 0}};
    const nfds_t count = inotifyFd >= 0 ? 2 : 1;
    for (;;) {
      const int n = poll(fds, count, timeoutMs);
      // An interrupted poll is retried with the full timeout again.
      if (n < 0 && errno == EINTR) continue;
      // 0 is the timeout, and any other poll error is treated the same way.
      if (n <= 0) return false;
      // The eventfd's counter is drained so the next poll blocks again; a signal that was neither
      // a stop nor a loss keeps the wait going.
      if (fds[0].revents) {
        std::uint64_t value = 0;
        (void)!read(wake.fd(), &value, sizeof value);
        std::lock_guard guard(mutex);
        if (stopping || disconnected) return true;
        continue;
      }
      // The buffer is aligned for inotify_event, so the records can be read in place; reading
      // stops when the non-blocking fd has nothing left.
      alignas(inotify_event) char buffer[4096];
      bool appeared = false;
      for (ssize_t got; (got = read(inotifyFd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          // Only events that name a file in the folder have a non-zero len, and the name is
          // matched as a C string against the socket's name.
          if (event->len > 0 && socketName == event->name) appeared = true;
          // Each record is a header followed by `len` bytes of padded name.
          at += sizeof(inotify_event) + event->len;
        }
      }
      // Other files appearing in the folder do not end the wait; the timeout then starts over.
      if (appeared) return false;
    }
  }

  // The loop's lock is held from before the connect until the view is reset, so no registry event
  // can reach the view of the previous connection.
  bool connect() {
    pw->pw_thread_loop_lock(loop);
    {
      std::lock_guard guard(mutex);
      disconnected = false;
    }
    core = pw->pw_context_connect(context, nullptr, 0);
    if (core) {
      // Built once and shared by every connection; the adapter itself is passed as the callbacks'
      // data.
      static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        // Only a broken pipe on the core object counts as the daemon going; other errors are
        // ignored.
        e.error = [](void* data, std::uint32_t id, int, int res, const char*) {
          // The connection itself failed: the daemon went or restarts.
          if (id == PW_ID_CORE && res == -EPIPE) static_cast<Impl*>(data)->lostDaemon();
        };
        return e;
      }();
      static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                      const spa_dict* props) { static_cast<Impl*>(data)->added(id, type, props); };
        e.global_remove = [](void* data, std::uint32_t id) {
          static_cast<Impl*>(data)->removed(id);
        };
        return e;
      }();
      // A failed registry request leaves the connection up, with an empty view.
      pw_core_add_listener(core, &coreHook, &coreEvents, this);
      registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
      if (registry) pw_registry_add_listener(registry, &registryHook, &registryEvents, this);
      std::lock_guard guard(mutex);
      // The connection number rises with each successful connect, so ids seen in one session can
      // be told apart from those of the next.
      current = View{true, current.connection + 1, {}, {}};
    }
    pw->pw_thread_loop_unlock(loop);
    return core != nullptr;
  }

  // Under the loop's lock.
  void disconnect() {
    // Link proxies go first; their destroy event clears `proxy` before the map drops them.
    for (auto& [handle, link] : links) {
      if (link->proxy) pw->pw_proxy_destroy(link->proxy);
    }
    links.clear();
    // Hooks are removed before their proxies go, so no callback reaches this adapter afterwards.
    if (registry) {
      spa_hook_remove(&registryHook);
      pw->pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core) {
      spa_hook_remove(&coreHook);
      pw->pw_core_disconnect(core);
      core = nullptr;
    }
    std::lock_guard guard(mutex);
    // The connection number is kept, so the next connect raises it past this one.
    current = View{false, current.connection, {}, {}};
  }

  // ---- PipeWire's thread ----

  void lostDaemon() {
    {
      // Runs on PipeWire's thread: it only flags the loss and wakes the supervisor, which does the
      // teardown itself.
      std::lock_guard guard(mutex);
      disconnected = true;
    }
    wake.signal();
  }

  // Phone nodes and MIDI ports are added to the view; every other global is ignored without
  // telling the listener.
  void added(std::uint32_t id, const char* type, const spa_dict* props) {
    const std::string_view kind = type ? type : "";
    {
      std::lock_guard guard(mutex);
      if (kind == PW_TYPE_INTERFACE_Node && isPhoneNode(props)) {
        // The phone's name falls back from description to nick to node name, and is empty only
        // when all three are.
        std::string name(lookup(props, PW_KEY_NODE_DESCRIPTION));
        if (name.empty()) name = lookup(props, PW_KEY_NODE_NICK);
        if (name.empty()) name = lookup(props, PW_KEY_NODE_NAME);
        current.phones.push_back(
            {id, std::move(name), std::string(lookup(props, "api.bluez5.address"))});
      } else if (kind == PW_TYPE_INTERFACE_Port && isMidiPort(props)) {
        // A MIDI port whose node id is missing or not a number is skipped, and the listener is not
        // told.
        const auto node = number(lookup(props, PW_KEY_NODE_ID));
        if (!node) return;
        // Only the direction "out" makes an output; any other value counts as an input.
        current.ports.push_back({id, *node, lookup(props, PW_KEY_PORT_DIRECTION) == "out",
                                 std::string(lookup(props, PW_KEY_OBJECT_PATH))});
      } else {
        return;
      }
    }
    tell();
  }

  // A removed id is matched against both phone nodes and ports; ids of anything else change
  // nothing and tell no one.
  void removed(std::uint32_t id) {
    {
      std::lock_guard guard(mutex);
      const auto phones =
          std::erase_if(current.phones, [id](const auto& p) { return p.node == id; });
      const auto ports = std::erase_if(current.ports, [id](const auto& p) { return p.id == id; });
      if (phones + ports == 0) return;
    }
    tell();
  }

  // Repeated reports of the same state are dropped, so the listener hears only real changes.
  void setState(Link& link, GraphLinkState state) {
    {
      std::lock_guard guard(mutex);
      if (link.state == state) return;
      link.state = state;
    }
    tell();
  }

  // ---- Links (main thread) ----

  GraphLink makeLink(GraphId output, GraphId input) {
    // Both ports must be in the current view to know their nodes; otherwise, or without a loop, 0
    // is returned before the loop's lock is taken.
    std::optional<GraphId> outputNode, inputNode;
    {
      std::lock_guard guard(mutex);
      for (const GraphPort& port : current.ports) {
        if (port.id == output) outputNode = port.node;
        if (port.id == input) inputNode = port.node;
      }
    }
    if (!outputNode || !inputNode || !loop) return 0;
    // The strings outlive the create call below, since the dictionary only points into them.
    const std::string values[] = {std::to_string(*outputNode), std::to_string(output),
                                  std::to_string(*inputNode), std::to_string(input)};
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_NODE, values[0].c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, values[1].c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_NODE, values[2].c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, values[3].c_str()),
        // Gone with this program, or with the proxy when unlinked.
        SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
    };
    const spa_dict props = SPA_DICT_INIT_ARRAY(items);

    // A link that is removed or reports an error counts as failed; destroy clears `proxy` so it is
    // never destroyed twice.
    static const pw_proxy_events proxyEvents = [] {
      pw_proxy_events e{};
      e.version = PW_VERSION_PROXY_EVENTS;
      e.removed = [](void* data) {
        auto* link = static_cast<Link*>(data);
        link->owner->setState(*link, GraphLinkState::kFailed);
      };
      e.error = [](void* data, int, int, const char*) {
        auto* link = static_cast<Link*>(data);
        link->owner->setState(*link, GraphLinkState::kFailed);
      };
      e.destroy = [](void* data) { static_cast<Link*>(data)->proxy = nullptr; };
      return e;
    }();
    static const pw_link_events linkEvents = [] {
      pw_link_events e{};
      e.version = PW_VERSION_LINK_EVENTS;
      // Only state changes count: active maps to active, the states below init (error and
      // unlinked) to failed, and every other state to pending.
      e.info = [](void* data, const pw_link_info* info) {
        if (!info || !(info->change_mask & PW_LINK_CHANGE_MASK_STATE)) return;
        auto* link = static_cast<Link*>(data);
        GraphLinkState state = GraphLinkState::kPending;
        if (info->state == PW_LINK_STATE_ACTIVE) state = GraphLinkState::kActive;
        if (info->state < PW_LINK_STATE_INIT) state = GraphLinkState::kFailed;
        link->owner->setState(*link, state);
      };
      return e;
    }();

    pw->pw_thread_loop_lock(loop);
    GraphLink handle = 0;
    // Without a connection nothing is made and no handle number is used.
    if (core) {
      auto link = std::make_unique<Link>();
      link->owner = this;
      link->proxy = static_cast<pw_proxy*>(pw_core_create_object(
          core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
      if (link->proxy) {
        // A handle number is given out only when a proxy was made, and before the listeners see
        // any event.
        handle = link->handle = nextLink++;
        pw->pw_proxy_add_listener(link->proxy, &link->proxyHook, &proxyEvents, link.get());
        pw_link_add_listener(reinterpret_cast<pw_link*>(link->proxy), &link->linkHook, &linkEvents,
                             link.get());
        links.emplace(handle, std::move(link));
      }
    }
    pw->pw_thread_loop_unlock(loop);
    return handle;
  }

  // Unknown handles, including those cleared by a disconnect, read as failed.
  GraphLinkState state(GraphLink handle) {
    if (!loop) return GraphLinkState::kFailed;
    // The map belongs to the loop's lock, the state to the mutex.
    pw->pw_thread_loop_lock(loop);
    GraphLinkState result = GraphLinkState::kFailed;
    if (auto it = links.find(handle); it != links.end()) {
      std::lock_guard guard(mutex);
      result = it->second->state;
    }
    pw->pw_thread_loop_unlock(loop);
    return result;
  }

  // Unknown handles, including 0, are ignored.
  void dropLink(GraphLink handle) {
    if (!loop) return;
    pw->pw_thread_loop_lock(loop);
    if (auto it = links.find(handle); it != links.end()) {
      if (it->second->proxy) pw->pw_proxy_destroy(it->second->proxy);
      links.erase(it);
    }
    pw->pw_thread_loop_unlock(loop);
  }
};

PipeWireGraph::PipeWireGraph(LogFunction log) : impl_(std::make_unique<Impl>(std::move(log))) {}

PipeWireGraph::~PipeWireGraph() = default;

void PipeWireGraph::watch(ChangeBlock changed) {
  Impl& m = *impl_;
  // watch() works once: a running supervisor or a missing wake fd makes any other call a no-op.
  if (m.supervisor.joinable() || m.wake.fd() < 0) return;
  m.pw = Libpipewire::load();
  // Without the library there is no PipeWire to hold a phone: the graph stays empty.
  if (!m.pw) return;
  if (!m.start()) {
    m.log("Bluetooth: PipeWire's library could not start; a phone PipeWire holds is not seen");
    return;
  }
  // Stored before the thread starts, so the supervisor reads it without a lock.
  m.changed = std::move(changed);
  // The thread holds the Impl by reference; the destructor joins it before the Impl goes.
  m.supervisor = std::thread([&m] { m.run(); });
}

// Returns a copy, so the caller's view does not change as the graph does.
MidiGraph::View PipeWireGraph::view() {
  std::lock_guard guard(impl_->mutex);
  return impl_->current;
}

// Without the library each of these methods does nothing: link() returns 0 and linkState() returns
// failed.
GraphLink PipeWireGraph::link(GraphId output, GraphId input) {
  return impl_->pw ? impl_->makeLink(output, input) : 0;
}

GraphLinkState PipeWireGraph::linkState(GraphLink link) {
  return impl_->pw ? impl_->state(link) : GraphLinkState::kFailed;
}

void PipeWireGraph::unlink(GraphLink link) {
  if (impl_->pw) impl_->dropLink(link);
}

}  // namespace kavren
