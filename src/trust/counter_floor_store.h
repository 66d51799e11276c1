// Where the floors of the approved keys' replay windows go between two key-state saves: the
// counter file in the program (trust/counter_file.h), a map in tests. Every operation but
// flush() returns at once, for it is called on wifiQueue, where MIDI waits.
#pragma once

#include <cstdint>
#include <map>

namespace kavren {

class CounterFloorStore {
 public:
  virtual ~CounterFloorStore() = default;
  // Every key id's floor.
  virtual std::map<std::uint32_t, std::uint64_t> load() const = 0;
  // Raises the floor of `keyId`; a lower or equal floor changes nothing.
  virtual void record(std::uint32_t keyId, std::uint64_t floor) = 0;
  virtual void forgetAll() = 0;
  // Waits until what was recorded is on disk (never on wifiQueue).
  virtual void flush() = 0;
};

}  // namespace kavren
