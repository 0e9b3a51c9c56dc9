// Graph, Kernel, Traversal and SearchStream objects belong to the thread that created them.
//
// A thread is told apart by a number given to it on first use and never given again in the
// process: the system's thread ids are reused once a thread ends, so an object made on an ended
// thread would otherwise pass as its own on a later thread.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace qv::py {

// This thread's number, unique for the life of the process.
inline std::uint64_t thread_serial() {
  static std::atomic<std::uint64_t> last{0};
  thread_local const std::uint64_t serial = last.fetch_add(1, std::memory_order_relaxed) + 1;
  return serial;
}

class ThreadAffinity {
 public:
  explicit ThreadAffinity(const char* class_name)
      : class_name_(class_name), owner_(thread_serial()) {}

  // Raises RuntimeError naming the class when called from another thread; the object is not
  // touched in that case.
  void check() const {
    if (thread_serial() != owner_) {
      throw std::runtime_error(std::string(class_name_) +
                               " object was used on another thread than the one that created it");
    }
  }

 private:
  const char* class_name_;
  std::uint64_t owner_;
};

}  // namespace qv::py
