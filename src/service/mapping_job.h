// The shell's side of installing the Mixxx mapping: one installation at a time, run off the
// main thread, its result logged and kept for the menu. Used by the tray and the headless run.
// All members are main-queue only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "mapping/mapping_installer.h"
#include "support/queue.h"
#include "wire/service_state.h"

namespace kavren {

class MappingJob : public std::enable_shared_from_this<MappingJob> {
 public:
  using Install = std::function<MappingInstaller::Outcome()>;
  using Log = std::function<void(std::string_view)>;

  static constexpr double slowSeconds = kMappingSlowSeconds;

  MappingJob(Queue& mainQueue, Queue& mappingQueue, Install install, Log log)
      : mainQueue_(mainQueue),
        mappingQueue_(mappingQueue),
        install_(std::move(install)),
        log_(std::move(log)) {}

  // Starts an installation unless one is running (a request meanwhile is dropped, not
  // queued). `done` runs on the main queue after the result has been stored and logged.
  void start(std::function<void()> done);

  bool installing() const { return installing_; }
  const MappingInstaller::Outcome& outcome() const { return outcome_; }

 private:
  Queue& mainQueue_;
  Queue& mappingQueue_;
  Install install_;
  Log log_;
  bool installing_ = false;
  MappingInstaller::Outcome outcome_;
};

// A mapping error as a run without a menu says it: instead of the menu's "Show mapping files",
// where to copy the two files from by hand.
std::string withoutMenu(const std::string& error, const std::filesystem::path& source);

// The lines an installation's result is logged as, in order.
std::vector<std::string> outcomeLines(const MappingInstaller::Outcome& outcome);

}  // namespace kavren
