// Opens the protected store for the approved-phone dictionaries: the Secret Service when it
// reads them within its deadline (3 s), else the private file phones.json. A keyring that
// stays locked (its unlock prompt dismissed, impossible or unanswered in time) counts as
// not answering. One log line says which store holds them and why.
// The choice holds for the whole run: a service that goes away later leaves the
// dictionaries in memory (its failures are logged), and one that appears later is used
// from the next start on, when whatever the file holds that the service lacks moves into it.
// Never logs a dictionary's content. Called once at start; may take up to the deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "support/log_function.h"
#include "trust/file_secret_store.h"
#include "trust/secret_service_store.h"
#include "trust/secret_store.h"

namespace kavren {

struct ProtectedStoreOptions {
  std::filesystem::path fallbackFile = FileSecretStore::defaultPath();
  std::chrono::milliseconds deadline = SecretServiceStore::kDeadline;
};

std::unique_ptr<SecretStore> openProtectedStore(LogFunction log,
                                                const ProtectedStoreOptions& options = {});

}  // namespace kavren
