// Graph, Kernel, Traversal and SearchStream objects belong to the thread that created them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <thread>

namespace qv::py {

class ThreadAffinity {
 public:
  explicit ThreadAffinity(const char* class_name)
      : class_name_(class_name), owner_(std::this_thread::get_id()) {}

  // Raises RuntimeError naming the class when called from another thread; the object is not
  // touched in that case.
  void check() const {
    if (std::this_thread::get_id() != owner_) {
      throw std::runtime_error(std::string(class_name_) +
                               " object was used on another thread than the one that created it");
    }
  }

 private:
  const char* class_name_;
  std::thread::id owner_;
};

}  // namespace qv::py
