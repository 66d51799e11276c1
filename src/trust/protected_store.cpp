#include "trust/protected_store.h"

#include <string>
#include <system_error>
#include <vector>

namespace kavren {
namespace {

// Read while choosing the store, so that the menu's first read of the approved phones finds
// them cached; a lookup is also the truest test that the service can serve us.
const std::vector<std::string> kPreloaded = {"approvedPhones", "approvedPhonesV2"};

// A run without the Secret Service kept its dictionaries in the file. Without this they
// would silently vanish (the phones unapproved) once the service is back. A dictionary the
// service already holds wins, because there is no telling which is newer: the file's copy
// is then left where it is, and the log says so.
void moveFileIntoService(const std::filesystem::path& path, SecretServiceStore& service,
                         const LogFunction& log) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return;
  FileSecretStore file(path, log);
  bool moved = false;
  bool left = false;
  for (const std::string& name : file.names()) {
    const SecretServiceStore::Answer held = service.lookup(name);
    const std::optional<nlohmann::json> dictionary = file.load(name);
    if (held.answered && !held.dictionary && dictionary && service.trySave(name, *dictionary)) {
      file.remove(name);
      moved = true;
    } else {
      left = true;
    }
  }
  // The file's own writer must be done before the file goes, or it would put it back.
  file.flush();
  if (!left) std::filesystem::remove(path, error);
  if (!log) return;
  if (moved)
    log("Keys: moved the approved phones kept in " + path.string() + " into the Secret Service");
  if (left) {
    log("Keys: " + path.string() +
        " still holds approved phones from a run without the Secret Service; they are not used");
  }
}

}  // namespace

std::unique_ptr<SecretStore> openProtectedStore(LogFunction log,
                                                const ProtectedStoreOptions& options) {
  SecretServiceStore::Opening opening = SecretServiceStore::open(kPreloaded, log, options.deadline);
  if (opening.store) {
    if (log) log("Keys: approved phones are kept in the Secret Service");
    moveFileIntoService(options.fallbackFile, *opening.store, log);
    return std::move(opening.store);
  }
  if (log) {
    log(std::string(opening.locked ? "Keys: the Secret Service keeps approved phones locked"
                                   : "Keys: no Secret Service answered") +
        "; approved phones are kept in " + options.fallbackFile.string() +
        " (readable only by you)");
  }
  return std::make_unique<FileSecretStore>(options.fallbackFile, std::move(log));
}

}  // namespace kavren
