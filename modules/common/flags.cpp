#include "common/flags.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "common/numbers.h"
#include "common/text.h"

namespace common {

namespace {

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

}  // namespace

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

void FlagSet::stringFlag(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  const bool zero = def.empty();
  addFlag(flags_, Flag{std::move(name), Kind::String, target, std::move(def), zero, std::move(usage)});
}

void FlagSet::int64Flag(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  addFlag(flags_, Flag{std::move(name), Kind::Int, target, std::to_string(def), def == 0, std::move(usage)});
}

void FlagSet::boolFlag(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  addFlag(flags_, Flag{std::move(name), Kind::Bool, target, def ? "true" : "false", !def, std::move(usage)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::set(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::String: *static_cast<std::string*>(f.target) = std::string(value); return "";
    case Kind::Int: {
      int64_t v;
      switch (parseInteger(value, v, {.plusSign = true, .literals = true})) {
        case NumberFault::None: *static_cast<int64_t*>(f.target) = v; return "";
        case NumberFault::Range: return "value out of range";
        case NumberFault::Syntax: break;
      }
      return "parse error";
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
          return fail("invalid boolean flag " + std::string(name) + ": parse error");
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
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + reason);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = program_.empty() ? std::string("Usage:\n") : "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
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
    case FlagSet::Outcome::Ok: return;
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
