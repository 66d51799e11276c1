// The sound devices as the service waits for them: a port that could not start (no sequencer
// loaded yet, its device not yet opened up to this user) is tried again when they change,
// without anyone asking. The real watch follows /dev/snd with inotify, /dev too while /dev/snd
// does not exist (no sound module loaded at all).
#pragma once

#include <functional>
#include <memory>

#include "support/queue.h"

namespace kavren {

class SoundDeviceWatch {
 public:
  virtual ~SoundDeviceWatch() = default;
  // Calls `changed` from now on whenever a device appears or its permissions change, on any
  // thread, until stop() or destruction. False when the devices cannot be watched.
  virtual bool start(std::function<void()> changed) = 0;
  virtual void stop() = 0;
};

// The real watch; `folder` is /dev/snd but for tests.
std::unique_ptr<SoundDeviceWatch> makeSoundDeviceWatch(const char* folder = "/dev/snd");

}  // namespace kavren
