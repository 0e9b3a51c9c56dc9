// A pipe that a Progress writes into, and a clock the test moves by hand.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "traversal/progress.h"

namespace qv::testing {

class ProgressCapture {
 public:
  ProgressCapture() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_fd_ = fds[0];
    out_ = ::fdopen(fds[1], "w");
  }
  ~ProgressCapture() {
    if (out_) std::fclose(out_);
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // A reporter writing into the pipe and reading the hand-moved clock.
  Progress progress(bool terminal) {
    auto now = now_;
    return Progress::to_stream(out_, terminal, [now] { return *now; });
  }
  void advance(std::chrono::milliseconds by) { *now_ += by; }

  // Everything written so far (closes the writing end).
  std::string text() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) > 0;) all.append(buf, n);
    return all;
  }

 private:
  std::FILE* out_ = nullptr;
  int read_fd_ = -1;
  std::shared_ptr<Progress::Clock::time_point> now_ =
      std::make_shared<Progress::Clock::time_point>(std::chrono::hours(1));
};

}  // namespace qv::testing
