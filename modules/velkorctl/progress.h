#pragma once
// The progress of a scan on a terminal: one line per running range on standard error (addresses
// probed of the total, hosts found, elapsed time, an estimate of the rest), redrawn in place and
// removed at the end. Without the agent's progress notices a line shows hosts found and elapsed
// time only. When standard error is not a terminal nothing is drawn.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkorctl {

// The agent's count of one range.
struct RangeCount {
  int64_t probed = 0, total = 0, found = 0, elapsedMs = 0;
};

class Progress {
 public:
  explicit Progress(bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void started(const std::string& range);
  void hostFound(const std::string& range);
  void counted(const std::string& range, const RangeCount& count);
  void ended(const std::string& range);
  // Writes text to standard output (or `to`) with the lines out of the way.
  void print(const std::string& text, std::FILE* to = stdout);
  // Removes the lines for good.
  void finish();

  // What erases the lines from where the cursor waits (their first line).
  static constexpr const char* kErase = "\r\x1b[J";

 private:
  struct Line {
    std::string range;
    std::chrono::steady_clock::time_point start;
    int64_t found = 0;
    bool counted = false;
    RangeCount count;
  };
  std::string render(std::chrono::steady_clock::time_point now) const;
  void draw();   // under m_
  void erase();  // under m_
  Line* line(const std::string& range);

  const bool draw_;
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  size_t drawn_ = 0;  // lines on the screen
  std::vector<Line> lines_;
  std::thread ticker_;
};

// "1m05s", "42s".
std::string shortDuration(std::chrono::milliseconds d);

}  // namespace velkorctl
