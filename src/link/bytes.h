// The byte containers every protocol function speaks: an owned buffer for frames we build, a
// read-only view for frames we were handed (a whole datagram or a slice of one), and the frame
// the bridge sends, built in place. Nothing here copies on its own; a view never outlives the
// buffer it looks at.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kavren {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A frame the bridge sends. Up to inlineCapacity bytes live inside the object, so that a pong
// or a MIDI reply to the phone is built and queued without a heap allocation; a longer frame
// (a pair reply, a long SysEx from Mixxx) lives on the heap.
class FrameBytes {
 public:
  // A signed pong takes 30 bytes, a signed MIDI reply 24 plus the MIDI (one message from
  // Mixxx is 3), a legacy pong with its key 43.
  static constexpr std::size_t inlineCapacity = 64;

  FrameBytes() = default;
  explicit FrameBytes(ByteView bytes) {
    std::copy(bytes.begin(), bytes.end(), resize(bytes.size()).begin());
  }
  // A frame built as Bytes moves in whole.
  FrameBytes(Bytes&& bytes) : heap_(std::move(bytes)), onHeap_(true) {}

  // Makes the frame `size` bytes long and returns them for the caller to fill in.
  std::span<std::uint8_t> resize(std::size_t size) {
    onHeap_ = size > inlineCapacity;
    if (onHeap_) {
      heap_.resize(size);
      return heap_;
    }
    heap_.clear();
    inlineSize_ = size;
    return {inline_.data(), size};
  }

  const std::uint8_t* data() const { return onHeap_ ? heap_.data() : inline_.data(); }
  std::size_t size() const { return onHeap_ ? heap_.size() : inlineSize_; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  // A FrameBytes is a contiguous range: it converts to a ByteView like a Bytes does.
  ByteView view() const { return {data(), size()}; }
  Bytes toBytes() const { return Bytes(begin(), end()); }

  friend bool operator==(const FrameBytes& a, const FrameBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<std::uint8_t, inlineCapacity> inline_{};
  std::size_t inlineSize_ = 0;
  Bytes heap_;
  bool onHeap_ = false;
};

// Every complete 3-byte group from the start, "%02X %02X %02X", joined with " | ", unfiltered:
// how the logs write MIDI.
std::string byteGroups(ByteView bytes);
// Appends the group at `at` (which must have two bytes after it) to `text` in that form.
void appendByteGroup(std::string& text, ByteView bytes, std::size_t at);

}  // namespace kavren
