/*
 * Turns search statistics into status lines that are limited in rate. from_flag picks where they
 * go: a Writer from the installed choice hook when it returns one, otherwise standard error, in
 * spinner or plain form. to_stream fixes the interval and the start time. tick prints only once
 * the interval has passed since its last print, and finish prints the closing line with no check.
 * Every line goes through write_locked.
 */
#include "traversal/progress.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>

namespace qv {

namespace {

// Unicode Braille patterns, one per tick, cycling.
constexpr std::array<const char*, 8> kSpinner = {"\u28FE", "\u28FD", "\u28FB", "\u28BF",
                                                 "\u287F", "\u28DF", "\u28EF", "\u28F7"};

}  // namespace

std::string progress_status(const SearchStats& stats, double elapsed_seconds) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.1fs  edges %" PRIu64 "  accepted %" PRIu64 "  paths %" PRIu64,
                elapsed_seconds, stats.evaluated_edges, stats.accepted_edges, stats.stopped_paths);
  return buf;
}

namespace {

// Atomic, so a choice installed on one thread is read whole by from_flag on another; null means no
// hook is installed.
std::atomic<Progress::WriterChoice> writer_choice{nullptr};

}  // namespace

void Progress::set_writer_choice(WriterChoice choice) { writer_choice.store(choice); }

Progress Progress::from_flag(bool enabled) {
  if (!enabled) return disabled();
  auto now = [] { return Clock::now(); };
  if (WriterChoice choose = writer_choice.load()) {
    // A hook that returns null falls through to standard error.
    if (Writer write = choose()) return to_writer(write, now);
  }
  return to_stream(stderr, ::isatty(2) == 1, now);
}

Progress Progress::to_writer(Writer write, Now now) {
  Progress p = to_stream(nullptr, /*terminal=*/false, std::move(now));
  p.writer_ = write;
  return p;
}

Progress Progress::to_stream(std::FILE* out, bool terminal, Now now) {
  Progress p;
  p.out_ = out;
  p.now_ = std::move(now);
  p.plain_ = !terminal;
  p.interval_ = terminal ? Clock::duration(kTerminalInterval) : Clock::duration(kPlainInterval);
  p.started_ = p.now_();
  p.last_ = p.started_ - *p.interval_;  // the first tick prints at once
  return p;
}

double Progress::elapsed_seconds(Clock::time_point now) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count();
  // Whole seconds and the remainder are converted apart, so large counts keep their fraction:
  // 2'500'000'000 ns gives 2 + 0.5 = 2.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Standard error is shared with every other writer in the process: one locked write per line
// keeps lines whole.
void Progress::write_locked(const std::string& line) {
  if (writer_ != nullptr) {
    writer_(line);
    return;
  }
  ::flockfile(out_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  ::funlockfile(out_);
}

void Progress::tick(const SearchStats& stats) {
  if (!interval_) return;
  const Clock::time_point now = now_();
  if (now - last_ < *interval_) return;
  last_ = now;
  const std::string text = progress_status(stats, elapsed_seconds(now));
  if (plain_) {
    write_locked("quarvel search: " + text + "\n");
  } else {
    // The carriage return moves back to column zero, so each tick overwrites the previous spinner
    // line; count_ modulo 8 cycles the frames.
    write_locked(std::string("\r") + kSpinner[count_ % kSpinner.size()] + " " + text);
  }
  ++count_;
}

void Progress::finish(const SearchStats& stats) {
  if (!interval_) return;
  const std::string text = progress_status(stats, elapsed_seconds(now_()));
  if (plain_) {
    write_locked("quarvel search done: " + text + "\n");
  } else {
    // Erases the whole spinner line before the check mark, so no longer earlier text is left
    // behind.
    write_locked("\r\x1b[2K\u2713 " + text + "\n");
  }
}

}  // namespace qv
