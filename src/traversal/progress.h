// Progress lines of a running search on standard error.
//
// When standard error is a file or a pipe, a "quarvel search: ..." line is written at most every
// 5 seconds and a "quarvel search done: ..." line at the end; on a terminal a spinner line is
// rewritten in place ten times a second and replaced by a check-mark line at the end. A disabled
// Progress writes nothing. A Progress is used only by the thread that drives its cursor.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "traversal/search_result.h"

namespace qv {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::milliseconds kTerminalInterval{100};
  static constexpr std::chrono::seconds kPlainInterval{5};

  // A destination other than a C stream for whole lines (an embedder's own standard error).
  // Called only by the thread that drives the search; errors are its own to swallow.
  using Writer = void (*)(std::string_view line);
  // Asked each time an enabled Progress is created from the flag: a Writer to send the lines to,
  // in the terminal-less form, or null to keep standard error. The Python module installs one
  // that picks Python's sys.stderr when that is not descriptor 2 (a notebook, a redirected
  // stream), where lines written to the descriptor would never be seen.
  using WriterChoice = Writer (*)();
  static void set_writer_choice(WriterChoice choice);

  static Progress disabled() { return Progress(); }
  // Enabled when `enabled` is set: writes to standard error, tested once, now, for a terminal.
  static Progress from_flag(bool enabled);
  // Writes to `out` (kept open by the caller), in the spinner form when `terminal` is set, with
  // `now` as the monotonic clock. Lets embedders and tests choose the stream and the clock.
  static Progress to_stream(std::FILE* out, bool terminal, Now now);
  // Writes each line through `write`, in the terminal-less form.
  static Progress to_writer(Writer write, Now now);

  bool enabled() const { return interval_.has_value(); }
  // Writes a status line when one is due. Never fails; write errors are ignored.
  void tick(const SearchStats& stats);
  // Writes the final line, with no interval check. The owner calls it once, at close.
  void finish(const SearchStats& stats);

 private:
  Progress() = default;
  double elapsed_seconds(Clock::time_point now) const;
  void write_locked(const std::string& line);

  std::FILE* out_ = nullptr;
  Writer writer_ = nullptr;  // set: lines go here instead of out_
  Now now_;
  std::optional<Clock::duration> interval_;  // absent: disabled
  Clock::time_point started_{};
  Clock::time_point last_{};
  std::uint64_t count_ = 0;  // tick lines written; selects the spinner frame
  bool plain_ = true;
};

// "2.5s  edges 1200  accepted 300  paths 7"
std::string progress_status(const SearchStats& stats, double elapsed_seconds);

}  // namespace qv
