#include "trust/secret_service_store.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "support/private_file.h"
#include "support/session_bus.h"

namespace kavren {
namespace {

using nlohmann::json;

// libsecret, and GLib under it, are opened only once the session bus says it runs or can start
// a Secret Service: a headless run has none, and the libraries would then be about 3 MB of
// resident memory that never serves. The headers give the types; each function comes from
// the library.
struct Libsecret {
#define KAVREN_LIBSECRET_FUNCTIONS(X) \
  X(secret_service_get_sync)          \
  X(secret_service_search_sync)       \
  X(secret_service_unlock_sync)       \
  X(secret_item_get_locked)           \
  X(secret_item_get_secret)           \
  X(secret_value_get_text)            \
  X(secret_value_unref)               \
  X(secret_collection_for_alias_sync) \
  X(secret_collection_get_locked)     \
  X(secret_password_storev_sync)      \
  X(secret_password_clearv_sync)      \
  X(g_object_unref)                   \
  X(g_error_free)                     \
  X(g_hash_table_new)                 \
  X(g_hash_table_insert)              \
  X(g_hash_table_unref)               \
  X(g_str_hash)                       \
  X(g_str_equal)                      \
  X(g_list_free_full)                 \
  X(g_cancellable_new)                \
  X(g_cancellable_cancel)             \
  X(g_cancellable_is_cancelled)
#define KAVREN_MEMBER(name) decltype(&::name) name = nullptr;
  KAVREN_LIBSECRET_FUNCTIONS(KAVREN_MEMBER)
#undef KAVREN_MEMBER

  // Null when the library is not installed or lacks a function. Loaded once, never unloaded.
  static const Libsecret* load() {
    static const Libsecret* const loaded = []() -> const Libsecret* {
      void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
      if (!handle) return nullptr;
      static Libsecret lib;
      bool complete = true;
#define KAVREN_RESOLVE(name)                                              \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  complete = complete && lib.name;
      KAVREN_LIBSECRET_FUNCTIONS(KAVREN_RESOLVE)
#undef KAVREN_RESOLVE
      return complete ? &lib : nullptr;
    }();
    return loaded;
  }
#undef KAVREN_LIBSECRET_FUNCTIONS
};

// Only called once SecretServiceStore::open found the library: a store exists only then.
const Libsecret* libsecret() {
  return Libsecret::load();
}

const SecretSchema kSchema = {
    "org.kavren.Vuvo",
    SECRET_SCHEMA_NONE,
    {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};
constexpr const char* kLabel = "Kavren Vuvo approved phones";
constexpr const char* kNoAnswer = "did not answer in time";

struct ObjectUnref {
  void operator()(void* p) const { libsecret()->g_object_unref(p); }
};
struct ErrorFree {
  void operator()(GError* p) const { libsecret()->g_error_free(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* p) const { libsecret()->g_hash_table_unref(p); }
};
struct ValueUnref {
  void operator()(SecretValue* p) const { libsecret()->secret_value_unref(p); }
};
struct ItemListFree {
  void operator()(GList* items) const {
    libsecret()->g_list_free_full(items, libsecret()->g_object_unref);
  }
};
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// The schema's one attribute. The table borrows `name`, which must outlive it.
AttributesPtr attributesFor(const std::string& name) {
  AttributesPtr attributes(
      libsecret()->g_hash_table_new(libsecret()->g_str_hash, libsecret()->g_str_equal));
  libsecret()->g_hash_table_insert(attributes.get(), const_cast<char*>("name"),
                                   const_cast<char*>(name.c_str()));
  return attributes;
}

// A JSON text that held a secret; wiped however the job holding it ends.
struct WipedText {
  std::string text;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  ~WipedText() { wipe(text); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
};

// What one call to the service came back with. Written only by the worker thread, and read
// by the caller only once the job is done, under the worker's mutex.
struct Outcome {
  bool ok = false;
  bool locked = false;
  // Completes "the Secret Service ...".
  std::string failure;
  std::optional<json> dictionary;
};

void takeError(ErrorPtr error, Outcome& outcome) {
  outcome.ok = false;
  outcome.failure =
      std::string("failed (") + (error && error->message ? error->message : "unknown error") + ")";
}

// The stored text is ours, but a damaged or foreign item is treated as holding nothing. A
// parse without exceptions carries no excerpt of the text into any message.
std::optional<json> parseDictionary(const gchar* text) {
  if (!text) return std::nullopt;
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

enum class Found { item, lockedItem, nothing };

Found searchInto(SecretService* service, const std::string& name, GCancellable* cancellable,
                 Outcome& outcome) {
  GError* raw = nullptr;
  AttributesPtr attributes = attributesFor(name);
  ItemListPtr items(libsecret()->secret_service_search_sync(
      service, &kSchema, attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      cancellable, &raw));
  if (raw) {
    takeError(ErrorPtr(raw), outcome);
    return Found::nothing;
  }
  Found found = Found::nothing;
  for (GList* it = items.get(); it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (libsecret()->secret_item_get_locked(item)) {
      found = Found::lockedItem;
      continue;
    }
    // secret_value_unref wipes the secret's memory as it frees it.
    ValuePtr value(libsecret()->secret_item_get_secret(item));
    outcome.dictionary =
        parseDictionary(value ? libsecret()->secret_value_get_text(value.get()) : nullptr);
    return Found::item;
  }
  return found;
}

enum class Lock { open, unlockedNow, locked };

// Whether the default collection (missing counts as open) is locked, after asking to unlock
// it: the service shows its unlock prompt if it has a prompter, and the deadline may cut the
// prompt short.
Lock unlockDefaultCollection(SecretService* service, GCancellable* cancellable, Outcome& outcome) {
  GError* raw = nullptr;
  CollectionPtr collection(libsecret()->secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
  if (raw) {
    takeError(ErrorPtr(raw), outcome);
    return Lock::locked;
  }
  if (!collection || !libsecret()->secret_collection_get_locked(collection.get()))
    return Lock::open;
  GList objects = {collection.get(), nullptr, nullptr};
  GList* unlocked = nullptr;
  libsecret()->secret_service_unlock_sync(service, &objects, cancellable, &unlocked, &raw);
  ItemListPtr unlockedObjects(unlocked);
  if (raw) {
    takeError(ErrorPtr(raw), outcome);
    return Lock::locked;
  }
  return unlockedObjects ? Lock::unlockedNow : Lock::locked;
}

// Not secret_password_lookup: it answers "nothing stored" when the keyring is locked and
// stays locked (gnome-keyring does not even list the items of a locked keyring). Taking that
// for "no approved phones" would let the next save replace the phones it could not read.
void lookupInto(const std::string& name, GCancellable* cancellable, Outcome& outcome) {
  GError* raw = nullptr;
  ServicePtr service(
      libsecret()->secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
  if (!service) return takeError(ErrorPtr(raw), outcome);

  Found found = searchInto(service.get(), name, cancellable, outcome);
  if (!outcome.failure.empty()) return;
  if (found == Found::nothing) {
    const Lock lock = unlockDefaultCollection(service.get(), cancellable, outcome);
    if (lock == Lock::locked) found = Found::lockedItem;
    // Unlocking shows the items the locked keyring hid.
    if (lock == Lock::unlockedNow) found = searchInto(service.get(), name, cancellable, outcome);
    if (!outcome.failure.empty()) return;
  }
  if (found == Found::lockedItem) {
    outcome.locked = true;
    outcome.failure = "keeps approved phones locked";
    return;
  }
  outcome.ok = true;
}

}  // namespace

// One thread that makes the blocking libsecret calls in order, so that writes reach the
// service in the order the callers made them. A caller waits for its job until the deadline,
// then cancels the job's GCancellable and returns; a job still queued by then is skipped.
// Why a thread rather than the async calls on a private GMainContext of the caller: the
// caller then has to keep iterating that context until the cancelled call reports back,
// and a cancelled unlock prompt reports back only once its Dismiss call returns, which a
// hung service answers after D-Bus's own 25 s timeout. Here the caller just stops waiting.
// The thread owns what it needs through shared pointers and is detached, so such a call
// delays nothing but that thread: never a caller, never the program's exit.
struct SecretServiceStore::Worker : std::enable_shared_from_this<Worker> {
  struct Job {
    std::function<void(GCancellable*)> work;
    CancellablePtr cancellable{libsecret()->g_cancellable_new()};
    bool done = false;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Job>> jobs;
  bool stopping = false;

  void start() {
    std::thread([self = shared_from_this()] { self->loop(); }).detach();
  }

  std::shared_ptr<Job> submit(std::function<void(GCancellable*)> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    {
      std::lock_guard guard(mutex);
      jobs.push_back(job);
    }
    changed.notify_all();
    return job;
  }

  // True when the job finished by `deadline`; otherwise it is cancelled.
  bool await(const std::shared_ptr<Job>& job, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    if (changed.wait_until(lock, deadline, [&] { return job->done; })) return true;
    lock.unlock();
    libsecret()->g_cancellable_cancel(job->cancellable.get());
    return false;
  }

  void stop() {
    std::lock_guard guard(mutex);
    stopping = true;
    for (const auto& job : jobs) libsecret()->g_cancellable_cancel(job->cancellable.get());
    changed.notify_all();
  }

  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = jobs.front();
      }
      if (!libsecret()->g_cancellable_is_cancelled(job->cancellable.get()))
        job->work(job->cancellable.get());
      {
        std::lock_guard guard(mutex);
        job->done = true;
        jobs.pop_front();
      }
      changed.notify_all();
    }
  }
};

SecretServiceStore::SecretServiceStore(LogFunction log, std::chrono::milliseconds deadline)
    : log_(std::move(log)),
      deadline_(deadline),
      worker_(std::make_shared<Worker>()),
      writer_([this] { writePending(); }) {
  worker_->start();
}

SecretServiceStore::~SecretServiceStore() {
  // The writer hands its last changes to the worker, so it stops first.
  writer_.stop();
  worker_->stop();
}

SecretServiceStore::Opening SecretServiceStore::open(const std::vector<std::string>& preload,
                                                     LogFunction log,
                                                     std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A bus that does not answer clearly is left to libsecret, within what is left of the deadline.
  if (sessionBusOffers("org.freedesktop.secrets", deadline) == BusAnswer::no || !Libsecret::load())
    return {};
  std::unique_ptr<SecretServiceStore> store(new SecretServiceStore(std::move(log), deadline));

  struct Probe {
    bool ok = false;
    bool locked = false;
    std::vector<Outcome> lookups;
  };
  auto probe = std::make_shared<Probe>();
  auto job = store->worker_->submit([probe, preload](GCancellable* cancellable) {
    // Connecting first tells "no service" from "holds nothing" even with nothing to preload.
    GError* raw = nullptr;
    ServicePtr service(
        libsecret()->secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
    ErrorPtr error(raw);
    if (!service) return;
    for (const std::string& name : preload) {
      Outcome outcome;
      lookupInto(name, cancellable, outcome);
      if (!outcome.ok) {
        probe->locked = outcome.locked;
        return;
      }
      probe->lookups.push_back(std::move(outcome));
    }
    probe->ok = true;
  });
  if (!store->worker_->await(job, until)) return {};
  if (!probe->ok) return {nullptr, probe->locked};

  std::lock_guard guard(store->cacheMutex_);
  for (std::size_t i = 0; i < preload.size(); ++i) {
    store->cache_[preload[i]] = std::move(probe->lookups[i].dictionary);
  }
  return {std::move(store), false};
}

void SecretServiceStore::noteOutcome(bool ok, const std::string& failure) const {
  std::lock_guard guard(cacheMutex_);
  if (ok) {
    failureLogged_ = false;
    return;
  }
  if (failureLogged_) return;
  failureLogged_ = true;
  if (log_) {
    log_("Keys: the Secret Service " + failure +
         "; changes to approved phones may not be kept after the program quits");
  }
}

SecretServiceStore::Answer SecretServiceStore::lookup(std::string_view name) const {
  {
    std::lock_guard guard(cacheMutex_);
    if (const auto it = cache_.find(name); it != cache_.end()) return {true, it->second};
  }
  const auto until = std::chrono::steady_clock::now() + deadline_;
  auto outcome = std::make_shared<Outcome>();
  auto job = worker_->submit([outcome, key = std::string(name)](GCancellable* cancellable) {
    lookupInto(key, cancellable, *outcome);
  });
  if (!worker_->await(job, until)) {
    noteOutcome(false, kNoAnswer);
    return {};
  }
  noteOutcome(outcome->ok, outcome->failure);
  if (!outcome->ok) return {};
  std::lock_guard guard(cacheMutex_);
  // A save that raced with this lookup is newer than what the lookup read: keep it.
  const auto [it, inserted] = cache_.emplace(std::string(name), std::move(outcome->dictionary));
  return {true, it->second};
}

std::optional<nlohmann::json> SecretServiceStore::load(std::string_view name) const {
  return lookup(name).dictionary;
}

void SecretServiceStore::notePending(std::string_view name) {
  for (const std::string& queued : pending_)
    if (queued == name) return;
  pending_.emplace_back(name);
}

void SecretServiceStore::save(std::string_view name, const nlohmann::json& dictionary) {
  {
    std::lock_guard guard(cacheMutex_);
    cache_[std::string(name)] = dictionary;
    notePending(name);
  }
  writer_.changed();
}

void SecretServiceStore::remove(std::string_view name) {
  {
    std::lock_guard guard(cacheMutex_);
    cache_[std::string(name)] = std::nullopt;
    notePending(name);
  }
  writer_.changed();
}

void SecretServiceStore::writePending() {
  std::vector<std::pair<std::string, std::optional<json>>> batch;
  {
    // The cache holds each name's latest state: three saves of one dictionary since the last
    // pass make one write of the third.
    std::lock_guard guard(cacheMutex_);
    for (std::string& name : pending_) {
      std::optional<json> latest = cache_[name];
      batch.emplace_back(std::move(name), std::move(latest));
    }
    pending_.clear();
    writing_ = batch.size();
  }
  for (const auto& [name, dictionary] : batch) {
    const std::string failure = dictionary ? storeNow(name, *dictionary) : clearNow(name);
    Unconfirmed unconfirmed;
    {
      std::lock_guard guard(cacheMutex_);
      lastWriteOk_[name] = failure.empty();
      --writing_;
      if (!failure.empty()) unconfirmed = unconfirmed_;
    }
    // Whoever is told says what becomes of the change; otherwise the log line says it is at
    // risk.
    if (!failure.empty() && unconfirmed) {
      unconfirmed(name, failure);
    } else {
      noteOutcome(failure.empty(), failure);
    }
  }
}

void SecretServiceStore::onUnconfirmed(Unconfirmed callback) {
  std::lock_guard guard(cacheMutex_);
  unconfirmed_ = std::move(callback);
}

std::string SecretServiceStore::storeNow(const std::string& name,
                                         const nlohmann::json& dictionary) {
  auto text =
      std::make_shared<WipedText>(dictionary.dump(-1, ' ', false, json::error_handler_t::replace));
  auto outcome = std::make_shared<Outcome>();
  const auto until = std::chrono::steady_clock::now() + deadline_;
  auto job = worker_->submit([outcome, text, name](GCancellable* cancellable) {
    GError* raw = nullptr;
    const gboolean stored = libsecret()->secret_password_storev_sync(
        &kSchema, attributesFor(name).get(), SECRET_COLLECTION_DEFAULT, kLabel, text->text.c_str(),
        cancellable, &raw);
    wipe(text->text);
    if (!stored) return takeError(ErrorPtr(raw), *outcome);
    outcome->ok = true;
  });
  if (!worker_->await(job, until)) return kNoAnswer;
  return outcome->ok ? std::string() : outcome->failure;
}

std::string SecretServiceStore::clearNow(const std::string& name) {
  auto outcome = std::make_shared<Outcome>();
  const auto until = std::chrono::steady_clock::now() + deadline_;
  auto job = worker_->submit([outcome, name](GCancellable* cancellable) {
    GError* raw = nullptr;
    // FALSE without an error only means that there was nothing to remove.
    libsecret()->secret_password_clearv_sync(&kSchema, attributesFor(name).get(), cancellable,
                                             &raw);
    if (raw) return takeError(ErrorPtr(raw), *outcome);
    outcome->ok = true;
  });
  if (!worker_->await(job, until)) return kNoAnswer;
  return outcome->ok ? std::string() : outcome->failure;
}

bool SecretServiceStore::flushWithinDeadlines() {
  std::size_t calls = 0;
  {
    std::lock_guard guard(cacheMutex_);
    calls = writing_ + pending_.size();
  }
  // Each call gives up at its deadline; one more covers the writer's own turn-around.
  return writer_.flush(deadline_ * static_cast<int>(calls + 1));
}

void SecretServiceStore::flush() {
  flushWithinDeadlines();
}

bool SecretServiceStore::trySave(std::string_view name, const nlohmann::json& dictionary) {
  save(name, dictionary);
  if (!flushWithinDeadlines()) return false;
  std::lock_guard guard(cacheMutex_);
  const auto it = lastWriteOk_.find(name);
  return it != lastWriteOk_.end() && it->second;
}

}  // namespace kavren
