/*
 * Watches a device folder with inotify on a background thread and calls the callback when an entry
 * is created, moved in or has its attributes changed there. start() opens an inotify descriptor
 * and a wake eventfd, then watches both the folder's parent (to see the folder itself appear) and
 * the folder. The thread's poll loop reads events until stop() writes to the eventfd and joins it.
 * The watch descriptors are shared by start(), stop() and the thread, which re-adds the folder
 * watch when the folder reappears.
 */
#include "service/sound_devices.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "support/unique_fd.h"

namespace kavren {

namespace {

class InotifyWatch final : public SoundDeviceWatch {
 public:
  explicit InotifyWatch(const char* folder) : folder_(folder) {}
  ~InotifyWatch() override { stop(); }

  bool start(std::function<void()> changed) override {
    // Restarting stops any running thread first, so two loops never read the same descriptors.
    stop();
    inotify_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inotify_ || !wake_) return false;
    // The parent tells when the folder itself appears (the first sound module loads).
    const std::string parent = folder_.parent_path().string();
    parentWatch_ = ::inotify_add_watch(inotify_.get(), parent.c_str(), IN_CREATE | IN_ONLYDIR);
    watchFolder();
    // Either watch is enough: without the folder, the parent watch waits for it to appear; without
    // the parent, the folder watch still reports.
    if (parentWatch_ < 0 && folderWatch_ < 0) return false;
    thread_ = std::thread([this, changed = std::move(changed)] { run(changed); });
    return true;
  }

  void stop() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      // The write only wakes poll() in the thread; the join follows whatever it returns.
      [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    inotify_.reset();
    wake_.reset();
    folderWatch_ = parentWatch_ = -1;
  }

 private:
  void watchFolder() {
    if (folderWatch_ >= 0) return;
    folderWatch_ = ::inotify_add_watch(inotify_.get(), folder_.c_str(),
                                       IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_ONLYDIR);
  }

  void run(const std::function<void()>& changed) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd polled[] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0) continue;
      // The wake descriptor is checked before reading, so the loop ends once stop() writes even
      // with inotify events pending.
      if (polled[1].revents != 0) return;
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      if (got <= 0) continue;
      bool relevant = false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Each record is the fixed header plus `len` bytes of padded name, so the next record
        // starts right after it.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->wd == folderWatch_) {
          relevant = true;
        } else if (event->wd == parentWatch_ && event->len > 0 &&
                   folder_.filename() == event->name) {
          watchFolder();
          relevant = true;
        }
        // The folder went (the last module unloaded): its watch is gone with it.
        if (event->wd == folderWatch_ && (event->mask & IN_IGNORED)) folderWatch_ = -1;
      }
      // The callback runs once per read, however many matching events that read held.
      if (relevant) changed();
    }
  }

  const std::filesystem::path folder_;
  UniqueFd inotify_;
  UniqueFd wake_;
  int parentWatch_ = -1;
  int folderWatch_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SoundDeviceWatch> makeSoundDeviceWatch(const char* folder) {
  return std::make_unique<InotifyWatch>(folder);
}

}  // namespace kavren
