#include "velkorctl/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace velkorctl {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(250);
// More lines than a terminal shows would scroll; the rest are counted on one line.
constexpr size_t kMaxLines = 8;

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string shortDuration(std::chrono::milliseconds d) {
  const auto s = std::max<int64_t>(0, d.count() / 1000);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

Progress::Progress(bool enabled) : draw_(enabled) {
  if (!draw_) return;
  ticker_ = std::thread([this] {
    std::unique_lock lock(m_);
    while (!stop_) {
      draw();
      wake_.wait_for(lock, kRedraw, [this] { return stop_; });
    }
  });
}

Progress::~Progress() { finish(); }

Progress::Line* Progress::line(const std::string& range) {
  for (auto& l : lines_) {
    if (l.range == range) return &l;
  }
  return nullptr;
}

void Progress::started(const std::string& range) {
  std::lock_guard lock(m_);
  if (!line(range)) lines_.push_back({range, std::chrono::steady_clock::now(), 0, false, {}});
}

void Progress::hostFound(const std::string& range) {
  std::lock_guard lock(m_);
  if (auto* l = line(range)) ++l->found;
}

void Progress::counted(const std::string& range, const RangeCount& count) {
  std::lock_guard lock(m_);
  if (auto* l = line(range)) {
    l->counted = true;
    l->count = count;
  }
}

void Progress::ended(const std::string& range) {
  std::lock_guard lock(m_);
  std::erase_if(lines_, [&](const Line& l) { return l.range == range; });
}

std::string Progress::render(std::chrono::steady_clock::time_point now) const {
  std::string out;
  size_t shown = 0;
  for (const auto& l : lines_) {
    if (shown == kMaxLines) {
      out += fmt::format("... and {} more ranges\x1b[K\n", lines_.size() - shown);
      break;
    }
    ++shown;
    if (l.counted) {
      const auto& c = l.count;
      std::string rest = "?";
      if (c.probed > 0 && c.total >= c.probed)
        rest = shortDuration(std::chrono::milliseconds(c.elapsedMs * (c.total - c.probed) / c.probed));
      const int pct = c.total > 0 ? static_cast<int>(c.probed * 100 / c.total) : 100;
      out += fmt::format("{}  {}/{} probed ({}%)  {} found  {} elapsed  ~{} left\x1b[K\n", l.range, c.probed,
                         c.total, pct, c.found, shortDuration(std::chrono::milliseconds(c.elapsedMs)), rest);
    } else {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - l.start);
      out += fmt::format("{}  {} found  {} elapsed\x1b[K\n", l.range, l.found, shortDuration(elapsed));
    }
  }
  return out;
}

void Progress::draw() {
  if (!draw_) return;
  const std::string lines = render(std::chrono::steady_clock::now());
  const auto count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  std::string out = "\r" + lines + "\x1b[J";
  if (count > 0) out += fmt::format("\x1b[{}A", count);
  drawn_ = count;
  writeErr(out);
}

void Progress::erase() {
  if (!draw_ || drawn_ == 0) return;
  writeErr(kErase);
  drawn_ = 0;
}

void Progress::print(const std::string& text, std::FILE* to) {
  std::lock_guard lock(m_);
  erase();
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
  draw();
}

void Progress::finish() {
  {
    std::lock_guard lock(m_);
    if (stop_) return;
    stop_ = true;
    erase();
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

}  // namespace velkorctl
