// Drives the protected store against a real session bus, one step per process, for
// secret_service_test.sh: each step is a fresh process (and the script restarts the keyring
// between steps), so what one step finds is what the previous one left on disk.
// Exits 0 when the step's checks hold; prints what failed otherwise. Prints log lines, which
// hold no key text (checked), never the dictionaries.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trust/protected_store.h"

namespace {

using kavren::FileSecretStore;
using kavren::ProtectedStore;
using nlohmann::json;

constexpr const char* kKey = "00112233445566778899aabbccddeeff";

const json kPhones = {{kKey, "Live test phone"}};
const json kStates = {{kKey, {{"signs", true}, {"replies", true}, {"counter", 1234567}}}};

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  ++failures;
}

struct Opened {
  std::unique_ptr<ProtectedStore> store;
  std::vector<std::string> lines;
  double seconds = 0;
};

Opened openStore() {
  Opened opened;
  const auto start = std::chrono::steady_clock::now();
  opened.store = kavren::openProtectedStore(
      [&opened](std::string_view line) { opened.lines.emplace_back(line); });
  opened.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return opened;
}

void checkLogHoldsNoKey(const Opened& opened) {
  for (const std::string& line : opened.lines) {
    std::printf("log: %s\n", line.c_str());
    check(line.find(kKey) == std::string::npos, "a log line holds key text");
  }
}

bool usesSecretService(const Opened& opened) {
  return opened.store && !opened.store->keptInFile();
}

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Reads the item straight from the default collection, without the store, to pin down the
// format other tools and later versions will find: label, attributes and compact JSON.
void checkStoredItem(const std::string& name, const json& expected) {
  GError* raw = nullptr;
  std::unique_ptr<SecretService, Deleter<g_object_unref>> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  std::unique_ptr<GError, Deleter<g_error_free>> error(raw);
  check(service != nullptr, "connecting to the Secret Service for the format check");
  if (!service) return;
  std::unique_ptr<SecretCollection, Deleter<g_object_unref>> collection(
      secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                       SECRET_COLLECTION_LOAD_ITEMS, nullptr, &raw));
  error.reset(raw);
  check(collection != nullptr, "opening the default collection");
  if (!collection) return;

  int found = 0;
  GList* items = secret_collection_get_items(collection.get());
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto* schema = static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema"));
    const auto* itemName = static_cast<const char*>(g_hash_table_lookup(attributes, "name"));
    const bool ours =
        schema && std::strcmp(schema, "org.kavren.Vuvo") == 0 && itemName && name == itemName;
    g_hash_table_unref(attributes);
    if (!ours) continue;
    ++found;
    std::unique_ptr<gchar, Deleter<g_free>> label(secret_item_get_label(item));
    check(label && std::strcmp(label.get(), "Kavren Vuvo approved phones") == 0,
          "label of " + name);
    check(secret_item_load_secret_sync(item, nullptr, nullptr), "loading the secret of " + name);
    std::unique_ptr<SecretValue, Deleter<secret_value_unref>> value(secret_item_get_secret(item));
    const char* text = value ? secret_value_get_text(value.get()) : nullptr;
    check(text && expected.dump() == text, "secret of " + name + " is the compact JSON");
  }
  g_list_free_full(items, g_object_unref);
  check(found == 1, "exactly one item for " + name + " in the default collection");
}

void checkFileMode(const std::filesystem::path& path, mode_t expected) {
  struct stat info{};
  check(::stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == expected,
        "mode of " + path.string());
}

int save() {
  Opened opened = openStore();
  check(usesSecretService(opened), "the Secret Service is chosen");
  if (!opened.store) return 1;
  opened.store->save("approvedPhones", kPhones);
  opened.store->save("approvedPhonesV2", kStates);
  check(opened.store->load("approvedPhones") == kPhones, "reading back in the same process");
  // Saves are written behind; flush is what the program does before it ends.
  opened.store->flush();
  checkStoredItem("approvedPhones", kPhones);
  checkStoredItem("approvedPhonesV2", kStates);
  checkLogHoldsNoKey(opened);
  return 0;
}

int load() {
  Opened opened = openStore();
  check(usesSecretService(opened), "the Secret Service is chosen");
  check(opened.store->load("approvedPhones") == kPhones, "approvedPhones after a restart");
  check(opened.store->load("approvedPhonesV2") == kStates, "approvedPhonesV2 after a restart");
  checkLogHoldsNoKey(opened);
  return 0;
}

int forget() {
  Opened opened = openStore();
  check(usesSecretService(opened), "the Secret Service is chosen");
  opened.store->remove("approvedPhones");
  opened.store->remove("approvedPhonesV2");
  check(!opened.store->load("approvedPhones"), "approvedPhones gone in the same process");
  opened.store->flush();
  checkLogHoldsNoKey(opened);
  return 0;
}

int absent() {
  Opened opened = openStore();
  check(usesSecretService(opened), "the Secret Service is chosen");
  check(!opened.store->load("approvedPhones"), "approvedPhones stays forgotten");
  check(!opened.store->load("approvedPhonesV2"), "approvedPhonesV2 stays forgotten");
  checkLogHoldsNoKey(opened);
  return 0;
}

// A generous bound: it guards against a hang, it does not time the fallback, so a machine whose
// every core is busy stays far inside it.
constexpr double kHangBoundSeconds = 30.0;

// `why` is how the one log line begins.
int fallback(const std::string& why) {
  Opened opened = openStore();
  const std::filesystem::path path = FileSecretStore::defaultPath();
  std::printf("fallback chosen after %.3f s\n", opened.seconds);
  check(!usesSecretService(opened), "the file is chosen");
  check(opened.seconds < kHangBoundSeconds, "the choice is made without hanging");
  check(opened.lines == std::vector<std::string>{why + "; approved phones are kept in " +
                                                 path.string() + " (readable only by you)"},
        "one log line says why and names the file");
  opened.store->save("approvedPhones", kPhones);
  opened.store->flush();
  check(FileSecretStore(path, nullptr).load("approvedPhones") == kPhones, "the file holds it");
  checkFileMode(path, 0600);
  checkFileMode(path.parent_path(), 0700);
  checkLogHoldsNoKey(opened);
  return 0;
}

// After a run without the service left phones in the file, the service takes them over.
int moved() {
  const std::filesystem::path path = FileSecretStore::defaultPath();
  check(std::filesystem::exists(path), "the previous step left the file");
  Opened opened = openStore();
  check(usesSecretService(opened), "the Secret Service is chosen");
  check(opened.store->load("approvedPhones") == kPhones, "the file's phones are in the service");
  check(!std::filesystem::exists(path), "the file is gone once moved");
  checkStoredItem("approvedPhones", kPhones);
  checkLogHoldsNoKey(opened);
  return 0;
}

// A desktop whose Secret Service has no default keyring yet: saving asks for the password of
// a new one, and nobody answers. The approval must land in the file, and the store say so.
int unconfirmed() {
  const std::filesystem::path path = FileSecretStore::defaultPath();
  Opened opened = openStore();
  check(usesSecretService(opened), "the Secret Service is chosen (it read nothing)");
  opened.store->save("approvedPhones", kPhones);
  opened.store->save("approvedPhonesV2", kStates);
  opened.store->flush();
  check(opened.store->keptInFile(), "the store says the phones are kept in the file");
  check(opened.store->load("approvedPhones") == kPhones, "reading back in the same process");
  check(FileSecretStore(path, nullptr).load("approvedPhones") == kPhones, "the file holds it");
  check(FileSecretStore(path, nullptr).load("approvedPhonesV2") == kStates, "and the states");
  checkFileMode(path, 0600);
  bool said = false;
  for (const std::string& line : opened.lines)
    said = said || line.find("from now on approved phones are kept in " + path.string()) !=
                       std::string::npos;
  check(said, "one log line says where the phones went");
  checkLogHoldsNoKey(opened);
  return 0;
}

// The next start on the same desktop: the service still does not take them; the file is used.
int stillInFile() {
  const std::filesystem::path path = FileSecretStore::defaultPath();
  Opened opened = openStore();
  check(opened.store->keptInFile(), "the file is still in use");
  check(opened.store->load("approvedPhones") == kPhones, "the phones are there");
  check(opened.store->load("approvedPhonesV2") == kStates, "and their states");
  check(std::filesystem::exists(path), "the file is kept");
  checkLogHoldsNoKey(opened);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string step = argc > 1 ? argv[1] : "";
  int status = 2;
  if (step == "save") status = save();
  if (step == "load") status = load();
  if (step == "forget") status = forget();
  if (step == "absent") status = absent();
  if (step == "fallback") status = fallback("Keys: no Secret Service answered");
  if (step == "fallback-locked") {
    status = fallback("Keys: the Secret Service keeps approved phones locked");
  }
  if (step == "moved") status = moved();
  if (step == "unconfirmed") status = unconfirmed();
  if (step == "still-in-file") status = stillInFile();
  if (status == 2)
    std::fprintf(stderr,
                 "usage: %s save|load|forget|absent|fallback|fallback-locked|moved|"
                 "unconfirmed|still-in-file\n",
                 argv[0]);
  if (status == 0 && failures == 0) std::printf("%s: ok\n", step.c_str());
  return status != 0 ? status : (failures == 0 ? 0 : 1);
}
