#include "common/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <ostream>

#include "common/text.h"

namespace common {

namespace {

// Whether a character is shown as itself in a quoted value. Controls, separators other than the
// ASCII blank, format characters, private use and noncharacters are escaped; unassigned code points
// are not told apart (that would need the Unicode tables) and are shown as themselves.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F ||
      r == 0x0890 || r == 0x0891 || r == 0x08E2 || r == 0x180E)
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  if (r >= 0xE0000 && r <= 0xE0FFF && !(r >= 0xE0100 && r <= 0xE01EF)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counting as one), never lead or trail.
bool underscoreOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned part of a number with an implied base; "" or the reason it fails.
std::string parseUint64(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return "parse error";
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = maxVal / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return "parse error";
    }
    if (d >= base) return "parse error";
    if (n >= cutoff) return "value out of range";
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return "value out of range";
    n = n1;
  }
  if (underscores && !underscoreOk(s0)) return "parse error";
  out = n;
  return "";
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const size_t n = decodeRune(s.substr(i), r);
    if (n == 1 && r == 0xFFFD) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHex(out, "\\x", r, 2);
          } else if (r < 0x10000) {
            appendHex(out, "\\u", r, 4);
          } else {
            appendHex(out, "\\U", r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string parseInt64(std::string_view s, int64_t& out) {
  out = 0;
  if (s.empty()) return "parse error";
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un;
  std::string reason = parseUint64(s, un);
  if (!reason.empty()) return reason;
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return "value out of range";
  if (neg && un > cutoff) return "value out of range";
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return "";
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

namespace {

template <class F>
void addFlag(std::vector<F>& flags, F f) {
  for (auto& g : flags) {
    if (g.name == f.name) {
      g = std::move(f);
      return;
    }
  }
  flags.push_back(std::move(f));
}

}  // namespace

void FlagSet::stringFlag(std::string name, std::string* target, std::string def,
                         std::string usage) {
  *target = def;
  const bool zero = def.empty();
  addFlag(flags_, Flag{std::move(name), Kind::String, target, std::move(def), zero, std::move(usage)});
}

void FlagSet::int64Flag(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  addFlag(flags_, Flag{std::move(name), Kind::Int, target, std::to_string(def), def == 0,
                       std::move(usage)});
}

void FlagSet::boolFlag(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  addFlag(flags_, Flag{std::move(name), Kind::Bool, target, def ? "true" : "false", !def,
                       std::move(usage)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::set(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      return "";
    case Kind::Int: {
      int64_t v;
      std::string reason = parseInt64(value, v);
      if (reason.empty()) *static_cast<int64_t*>(f.target) = v;
      return reason;
    }
    case Kind::Bool: {
      bool v;
      if (!parseBool(value, v)) return "parse error";
      *static_cast<bool*>(f.target) = v;
      return "";
    }
  }
  return "parse error";
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  auto fail = [&](const std::string& message) {
    err << (message + "\n" + usage());
    err.flush();
    return Outcome::Error;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string_view value;
    const size_t eq = name.find('=');
    if (eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    const Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        err << usage();
        err.flush();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (f->kind == Kind::Bool) {
      if (hasValue) {
        if (!set(*f, value).empty()) {
          return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                      ": parse error");
        }
      } else {
        set(*f, "true");
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i];
      hasValue = true;
      ++i;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    const std::string reason = set(*f, value);
    if (!reason.empty()) {
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                  reason);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = program_.empty() ? std::string("Usage:\n") : "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string entry = "  -" + f->name;
    // A name in back quotes inside the usage text stands in for the value kind.
    std::string text = f->usage;
    std::string kind;
    bool named = false;
    const size_t q1 = text.find('`');
    if (q1 != std::string::npos) {
      const size_t q2 = text.find('`', q1 + 1);
      if (q2 != std::string::npos) {
        kind = text.substr(q1 + 1, q2 - q1 - 1);
        text = text.substr(0, q1) + kind + text.substr(q2 + 1);
        named = true;
      }
    }
    if (!named) {
      kind = f->kind == Kind::String ? "string" : f->kind == Kind::Int ? "int" : "";
    }
    if (!kind.empty()) entry += " " + kind;
    // One-letter boolean flags keep their text on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    if (!f->defIsZero) {
      entry += " (default ";
      entry += f->kind == Kind::String ? quote(f->defText) : f->defText;
      entry += ")";
    }
    entry += "\n";
    out += entry;
  }
  return out;
}

void parseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  switch (flags.parse(args, std::cerr)) {
    case FlagSet::Outcome::Ok:
      return;
    case FlagSet::Outcome::Help:
      std::cout.flush();
      std::cerr.flush();
      std::exit(0);
    case FlagSet::Outcome::Error:
      std::cout.flush();
      std::cerr.flush();
      std::exit(2);
  }
}

void exitWithUsage(const FlagSet& flags, const std::string& message) {
  std::cout.flush();
  std::cerr << (message + "\n" + flags.usage());
  std::cerr.flush();
  std::exit(2);
}

}  // namespace common
