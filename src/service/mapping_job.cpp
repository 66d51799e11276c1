/*
 * Runs the mapping installation on the mapping queue and hands its result back to the main queue,
 * where it is stored, logged line by line and followed by the caller's `done`. start() sets the
 * installing flag, and only the main-queue step clears it, so starts in between are dropped. A
 * main-queue timer logs a hint if the flag is still set after slowSeconds. Both queued steps hold
 * only a weak pointer to the job, so a job destroyed meanwhile gets no result and no hint.
 */
#include "service/mapping_job.h"

namespace kavren {

namespace {

// Puts ", " between labels, so {"A", "B"} gives "A, B" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& labels) {
  std::string text;
  for (const auto& label : labels) {
    if (!text.empty()) text += ", ";
    text += label;
  }
  return text;
}

}  // namespace

std::vector<std::string> outcomeLines(const MappingInstaller::Outcome& outcome) {
  std::vector<std::string> lines;
  // Only one of the two folder lines is logged, updated folders winning, and the error comes after
  // it.
  if (!outcome.updated.empty()) {
    lines.push_back("Mixxx mapping installed/updated in: " + joined(outcome.updated));
  } else if (!outcome.current.empty()) {
    lines.push_back("Mixxx mapping up to date in: " + joined(outcome.current));
  }
  if (outcome.error) lines.push_back(*outcome.error);
  return lines;
}

void MappingJob::start(std::function<void()> done) {
  if (installing_) return;
  installing_ = true;
  std::weak_ptr<MappingJob> weak = weak_from_this();
  // The installation itself runs to its end whatever happens to the job.
  mappingQueue_.async([weak, install = install_, &mainQueue = mainQueue_, done = std::move(done)] {
    MappingInstaller::Outcome outcome = install();
    mainQueue.async([weak, outcome = std::move(outcome), done] {
      auto self = weak.lock();
      if (!self) return;
      // Stored before the flag is cleared and before `done`, so `done` reads the new outcome with
      // installing() false.
      self->outcome_ = outcome;
      self->installing_ = false;
      for (const auto& line : outcomeLines(outcome)) self->log_(line);
      if (done) done();
    });
  });
  // Fires once per start; it also logs if a later start has begun a new run by then.
  mainQueue_.asyncAfter(slowSeconds, [weak] {
    if (auto self = weak.lock(); self && self->installing_) {
      self->log_(
          "Mixxx mapping: still installing \u2014 is Mixxx's settings folder on a slow or network drive?");
    }
  });
}

// Cuts the error at the last menu hint and appends the files and the folder to copy them from. An
// error without the hint comes back unchanged.
std::string withoutMenu(const std::string& error, const std::filesystem::path& source) {
  static const std::string kMenu = "use \u201CShow mapping files\u201D.";
  const auto at = error.rfind(kMenu);
  if (at == std::string::npos) return error;
  std::string files;
  for (const auto name : MappingInstaller::files)
    files += (files.empty() ? "" : " and ") + std::string(name);
  return error.substr(0, at) + "copy " + files + " from " + source.string() + " into it by hand.";
}

}  // namespace kavren
