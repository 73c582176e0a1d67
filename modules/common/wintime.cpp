#include "common/wintime.h"

#include <cstdio>

#include "common/text.h"

namespace common {

namespace {

bool leapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// Reads a time text field by field; the first failure is kept as the reason.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool digits(size_t n, int& out, const char* what) {
    if (!reason_.empty()) return false;
    if (s_.size() < n) return fail(what);
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return fail(what);
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  bool literal(char c, const char* what) {
    if (!reason_.empty()) return false;
    if (s_.empty() || s_[0] != c) return fail(what);
    s_.remove_prefix(1);
    return true;
  }
  bool peek(char c) const { return reason_.empty() && !s_.empty() && s_[0] == c; }
  // A point and one or more digits, kept to nanoseconds.
  bool fraction(int& nanos) {
    if (!literal('.', "fraction")) return false;
    size_t n = 0;
    int v = 0;
    while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      if (n < 9) v = v * 10 + (s_[n] - '0');
      ++n;
    }
    if (n == 0) return fail("fraction");
    for (size_t k = n; k < 9; ++k) v *= 10;
    nanos = v;
    s_.remove_prefix(n);
    return true;
  }
  // A sign and hours and minutes, with or without a colon between them.
  bool offset(bool colon, int& minutes) {
    if (!reason_.empty()) return false;
    if (s_.empty() || (s_[0] != '+' && s_[0] != '-')) return fail("time zone offset");
    const bool neg = s_[0] == '-';
    s_.remove_prefix(1);
    int hh = 0, mm = 0;
    if (!digits(2, hh, "time zone offset")) return false;
    if (colon && !literal(':', "time zone offset")) return false;
    if (!digits(2, mm, "time zone offset")) return false;
    if (hh > 24 || mm >= 60) return range("time zone offset");
    minutes = (neg ? -1 : 1) * (hh * 60 + mm);
    return true;
  }
  bool end() {
    if (!reason_.empty()) return false;
    if (!s_.empty()) {
      reason_ = "extra text " + quote(s_);
      return false;
    }
    return true;
  }
  bool range(const char* what) {
    if (reason_.empty()) reason_ = std::string(what) + " out of range";
    return false;
  }
  const std::string& reason() const { return reason_; }

 private:
  bool fail(const char* what) {
    if (reason_.empty()) reason_ = "cannot parse " + quote(s_) + " as " + what;
    return false;
  }
  std::string_view s_;
  std::string reason_;
};

bool checkRanges(Reader& r, const DateTime& t) {
  if (t.month < 1 || t.month > 12) return r.range("month");
  if (t.day < 1 || t.day > daysIn(t.year, t.month)) return r.range("day");
  if (t.hour > 23) return r.range("hour");
  if (t.minute > 59) return r.range("minute");
  if (t.second > 59) return r.range("second");
  return true;
}

Error timeError(std::string_view text, const std::string& reason) {
  return Error::msg("parsing time " + quote(text) + ": " + reason);
}

}  // namespace

bool DateTime::isZero() const { return *this == DateTime{}; }

std::string formatRfc3339(const DateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string out = buf;
  if (t.nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offsetMinutes == 0) {
    out += 'Z';
  } else {
    const int m = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
    out += buf;
  }
  return out;
}

Result<DateTime> parseRfc3339(std::string_view text) {
  DateTime t;
  Reader r(text);
  r.digits(4, t.year, "year") && r.literal('-', "\"-\"") && r.digits(2, t.month, "month") &&
      r.literal('-', "\"-\"") && r.digits(2, t.day, "day") && r.literal('T', "\"T\"") &&
      r.digits(2, t.hour, "hour") && r.literal(':', "\":\"") && r.digits(2, t.minute, "minute") &&
      r.literal(':', "\":\"") && r.digits(2, t.second, "second") && (!r.peek('.') || r.fraction(t.nanos)) &&
      (r.peek('Z') ? r.literal('Z', "\"Z\"") : r.offset(true, t.offsetMinutes)) && r.end() && checkRanges(r, t);
  if (!r.reason().empty()) return timeError(text, r.reason());
  return t;
}

Result<DateTime> parseWmiTime(std::string_view text) {
  std::string val(text);
  if (val.size() == 25) {
    // WMI gives the offset as three digits of minutes; they become hhmm.
    const std::string mins = val.substr(22);
    int m = 0;
    for (char c : mins) {
      if (c < '0' || c > '9') return Error::number("Atoi", mins, "invalid syntax");
      m = m * 10 + (c - '0');
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d", m / 60, m % 60);
    val = val.substr(0, 22) + buf;
  }
  DateTime t;
  Reader r(val);
  r.digits(4, t.year, "year") && r.digits(2, t.month, "month") && r.digits(2, t.day, "day") &&
      r.digits(2, t.hour, "hour") && r.digits(2, t.minute, "minute") && r.digits(2, t.second, "second") &&
      (!r.peek('.') || r.fraction(t.nanos)) && r.offset(false, t.offsetMinutes) && r.end() && checkRanges(r, t);
  if (!r.reason().empty()) return timeError(text, r.reason());
  return t;
}

}  // namespace common
