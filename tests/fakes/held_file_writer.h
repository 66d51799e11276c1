// A file writer for the write-behind tests of the file stores: writes through to the real file
// (replaceFileAtomically), records every write's bytes, and can be held shut, so that a write
// waits in the writer thread until the test releases it. This is what a slow SD card or a
// stalled disk looks like to the store, without any timing in the test. A write made while
// held on the holding thread itself (a change that waits for the disk) fails the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_object_file.h"
#include "support/private_file.h"

namespace kavren::testing {

class HeldFileWriter {
 public:
  // Only a guard against a test that would otherwise hang; no test relies on it passing.
  static constexpr std::chrono::seconds kGiveUp{10};

  ~HeldFileWriter() { release(); }

  // The function to hand to the store. This object must outlive the store.
  JsonObjectFile::FileWriter writer() {
    return [this](const std::filesystem::path& file, std::string_view bytes) {
      std::unique_lock lock(mutex_);
      written_.emplace_back(bytes);
      if (held_ && std::this_thread::get_id() == holder_) {
        // Holding it would hang the test on the very fault it looks for.
        ADD_FAILURE() << "the store wrote on the thread that made the change";
        return std::error_code{};
      }
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --waiting_;
      lock.unlock();
      return replaceFileAtomically(file, bytes);
    };
  }

  // Call on the thread that then makes the changes.
  void hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
    holder_ = std::this_thread::get_id();
  }
  void release() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Returns once a write is waiting to be let through.
  void awaitHeldWrite() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kGiveUp, [&] { return waiting_ > 0; }))
        << "no write reached the writer";
  }
  // The bytes of every write begun so far, in order.
  std::vector<std::string> written() const {
    std::lock_guard guard(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::thread::id holder_;
  int waiting_ = 0;
  std::vector<std::string> written_;
};

}  // namespace kavren::testing
