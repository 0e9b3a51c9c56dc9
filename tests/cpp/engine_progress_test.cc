/*
 * Tests the progress reporter in three parts. The first covers the status text built from a
 * SearchStats and an elapsed time. The second drives a plain reporter with the hand-moved clock of
 * ProgressCapture: it prints a prefixed line at most every five seconds, and its final line
 * ignores that interval. The third drives a terminal reporter, which redraws one line with a
 * spinner frame at most every 100 ms and ends by erasing that line and printing a check-mark line.
 */
#include <gtest/gtest.h>

#include "engine_progress_capture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qv::testing::ProgressCapture;

// Sets only the three counters that the status text shows; every other field keeps its default
// value.
SearchStats stats(std::uint64_t evaluated, std::uint64_t accepted, std::uint64_t paths) {
  SearchStats s;
  s.evaluated_edges = evaluated;
  s.accepted_edges = accepted;
  s.stopped_paths = paths;
  return s;
}

TEST(EngineProgress, StatusText) {
  EXPECT_EQ(progress_status(stats(1200, 300, 7), 2.5), "2.5s  edges 1200  accepted 300  paths 7");
  EXPECT_EQ(progress_status(SearchStats{}, 0.0), "0.0s  edges 0  accepted 0  paths 0");
  // Elapsed seconds are rounded to one decimal with no minutes part, so 61.04 prints as "61.0s".
  EXPECT_EQ(progress_status(SearchStats{}, 61.04), "61.0s  edges 0  accepted 0  paths 0");
}

TEST(EngineProgress, PlainLinesAtMostEveryFiveSeconds) {
  ProgressCapture capture;
  Progress p = capture.progress(/*terminal=*/false);
  p.tick(stats(1, 1, 0));  // the first tick is due at once
  capture.advance(4999ms);
  p.tick(stats(2, 2, 0));  // not yet
  capture.advance(1ms);
  // After exactly 4999 + 1 = 5000 ms the tick prints, and it shows the counters of this tick
  // (edges 3), not those of the skipped one.
  p.tick(stats(3, 2, 1));
  capture.advance(2500ms);
  p.tick(stats(4, 2, 1));
  p.finish(stats(5, 3, 2));  // no interval for the final line
  // Elapsed time counts from the reporter's creation: 5000 + 2500 ms gives 7.5s on the done line.
  EXPECT_EQ(capture.text(),
            "quarvel search: 0.0s  edges 1  accepted 1  paths 0\n"
            "quarvel search: 5.0s  edges 3  accepted 2  paths 1\n"
            "quarvel search done: 7.5s  edges 5  accepted 3  paths 2\n");
}

TEST(EngineProgress, TerminalSpinnerRewritesOneLine) {
  ProgressCapture capture;
  Progress p = capture.progress(/*terminal=*/true);
  // The ninth frame equals the first, so the spinner cycles through eight frames.
  const char* frames[] = {"\u28FE", "\u28FD", "\u28FB", "\u28BF", "\u287F",
                          "\u28DF", "\u28EF", "\u28F7", "\u28FE"};
  std::string want;
  for (int i = 0; i < 9; ++i) {
    p.tick(stats(i, 0, 0));
    capture.advance(50ms);
    p.tick(stats(i, 0, 0));  // within 100 ms of the last line: nothing
    capture.advance(50ms);
    char elapsed[16];
    // Each drawn line is made at the first tick of iteration i, i * 100 ms in; i = 3 gives "0.3".
    std::snprintf(elapsed, sizeof elapsed, "%.1f", i * 0.1);
    want += std::string("\r") + frames[i] + " " + elapsed + "s  edges " + std::to_string(i) +
            "  accepted 0  paths 0";
  }
  p.finish(stats(9, 1, 1));
  // Nine 100 ms steps give 0.9s; finish returns the carriage, erases the line, then ends with a
  // newline.
  want += "\r\x1b[2K\u2713 0.9s  edges 9  accepted 1  paths 1\n";
  EXPECT_EQ(capture.text(), want);
}

}  // namespace
}  // namespace qv
