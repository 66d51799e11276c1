#include "trust/protected_store.h"

#include <string>
#include <system_error>
#include <vector>

namespace kavren {
namespace {

// Read while choosing the store, so that the menu's first read of the approved phones finds
// them cached; a lookup is also the truest test that the service can serve us.
const std::vector<std::string> kPreloaded = {"approvedPhones", "approvedPhonesV2"};

std::string keptInLine(const std::filesystem::path& path) {
  return "approved phones are kept in " + path.string() + " (readable only by you)";
}

enum class Move { done, notTaken };

// A run without the Secret Service kept its dictionaries in the file. Without this they
// would silently vanish (the phones unapproved) once the service is back. A dictionary the
// service already holds wins, because there is no telling which is newer: the file's copy
// is then left where it is, and the log says so. A service that does not take a dictionary
// (no answer in time, a prompt nobody answers) leaves the file as it is, in use.
Move moveFileIntoService(const std::filesystem::path& path, ServiceStore& service,
                         const LogFunction& log) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return Move::done;
  FileSecretStore file(path, log);
  // A refusal here is reported below as what it means; not as changes that may be lost.
  service.onUnconfirmed([](const std::string&, const std::string&) {});
  std::vector<std::string> moved;
  bool left = false;
  for (const std::string& name : file.names()) {
    const ServiceStore::Answer held = service.lookup(name);
    const std::optional<nlohmann::json> dictionary = file.load(name);
    bool taken = held.answered;
    if (taken && (held.dictionary || !dictionary)) {
      left = true;
      continue;
    }
    if (taken) taken = service.trySave(name, *dictionary);
    if (!taken) {
      // The file stays whole and in use; copies the service took are withdrawn, or the next
      // start would find them there and prefer them to the file's newer ones.
      for (const std::string& copied : moved) service.remove(copied);
      service.flush();
      return Move::notTaken;
    }
    moved.push_back(name);
  }
  for (const std::string& name : moved) file.remove(name);
  // The file's own writer must be done before the file goes, or it would put it back.
  file.flush();
  if (!left) std::filesystem::remove(path, error);
  if (!log) return Move::done;
  if (!moved.empty())
    log("Keys: moved the approved phones kept in " + path.string() + " into the Secret Service");
  if (left) {
    log("Keys: " + path.string() +
        " still holds approved phones from a run without the Secret Service; they are not used");
  }
  return Move::done;
}

}  // namespace

ProtectedStore::ProtectedStore(std::unique_ptr<ServiceStore> service, bool inFile,
                               std::filesystem::path file, std::vector<std::string> names,
                               LogFunction log, JsonObjectFile::FileWriter writer)
    : path_(std::move(file)),
      names_(std::move(names)),
      log_(std::move(log)),
      writer_(std::move(writer)),
      inFile_(inFile || !service),
      ownedService_(std::move(service)),
      service_(ownedService_.get()) {
  if (inFile_) file_ = std::make_unique<FileSecretStore>(path_, log_, writer_);
  if (service_) {
    service_->onUnconfirmed(
        [this](const std::string&, const std::string& failure) { serviceDidNotConfirm(failure); });
  }
}

ProtectedStore::~ProtectedStore() {
  // The service's writer may still report a failure, which writes to the file: it goes first.
  ownedService_.reset();
}

void ProtectedStore::serviceDidNotConfirm(const std::string& failure) {
  if (inFile_) return;
  // Opened outside the lock: it reads the disk, and a save on wifiQueue must not wait for it.
  auto file = std::make_unique<FileSecretStore>(path_, log_, writer_);
  {
    std::lock_guard guard(mutex_);
    if (inFile_) return;
    // Everything this run knows, as the service's cache holds it: that is what the user sees.
    for (const std::string& name : names_) {
      if (const std::optional<nlohmann::json> dictionary = service_->load(name)) {
        file->save(name, *dictionary);
      } else {
        file->remove(name);
      }
    }
    file_ = std::move(file);
    inFile_ = true;
  }
  if (log_) {
    log_("Keys: the Secret Service " + failure + " when saving approved phones; from now on " +
         keptInLine(path_));
  }
}

std::optional<nlohmann::json> ProtectedStore::load(std::string_view name) const {
  {
    std::lock_guard guard(mutex_);
    if (inFile_) return file_->load(name);
  }
  // Outside the lock: an uncached name waits for the service, up to its deadline.
  return service_->load(name);
}

void ProtectedStore::save(std::string_view name, const nlohmann::json& dictionary) {
  std::lock_guard guard(mutex_);
  if (inFile_) {
    file_->save(name, dictionary);
  } else {
    service_->save(name, dictionary);
  }
}

void ProtectedStore::remove(std::string_view name) {
  std::lock_guard guard(mutex_);
  if (inFile_) file_->remove(name);
  if (service_) service_->remove(name);
}

void ProtectedStore::flush() {
  // The service first: a failure it reports while flushing moves everything to the file.
  if (service_) service_->flush();
  FileSecretStore* file = nullptr;
  {
    std::lock_guard guard(mutex_);
    file = file_.get();
  }
  if (file) file->flush();
}

std::unique_ptr<ProtectedStore> openProtectedStore(LogFunction log,
                                                   const ProtectedStoreOptions& options) {
  SecretServiceStore::Opening opening = SecretServiceStore::open(kPreloaded, log, options.deadline);
  if (opening.store) {
    const Move move = moveFileIntoService(options.fallbackFile, *opening.store, log);
    const bool inFile = move == Move::notTaken;
    if (log) {
      log(inFile ? "Keys: the Secret Service did not take the approved phones in " +
                       options.fallbackFile.string() + "; they stay there (readable only by you)"
                 : std::string("Keys: approved phones are kept in the Secret Service"));
    }
    return std::make_unique<ProtectedStore>(std::move(opening.store), inFile, options.fallbackFile,
                                            kPreloaded, std::move(log));
  }
  if (log) {
    log(std::string(opening.locked ? "Keys: the Secret Service keeps approved phones locked"
                                   : "Keys: no Secret Service answered") +
        "; " + keptInLine(options.fallbackFile));
  }
  return std::make_unique<ProtectedStore>(nullptr, true, options.fallbackFile, kPreloaded,
                                          std::move(log));
}

}  // namespace kavren
