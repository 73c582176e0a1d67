#pragma once
// Command-line flags with the usual syntax of our tools: one or two dashes, "-name=value" or
// "-name value", boolean flags alone or with "=true"/"=false", parsing stops at the first non-flag
// argument or after "--". Rejections print the message and the usage listing to the error stream.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  // program: the program path as invoked, shown in "Usage of %s:".
  explicit FlagSet(std::string program);

  void stringFlag(std::string name, std::string* target, std::string def, std::string usage);
  void int64Flag(std::string name, int64_t* target, int64_t def, std::string usage);
  void boolFlag(std::string name, bool* target, bool def, std::string usage);

  // Parses args (without the program name). On Error the message and the usage listing have been
  // written to err; on Help the usage listing alone.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);

  // The usage listing: "Usage of <program>:" and one entry per flag in name order.
  std::string usage() const;
  // The arguments left after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string defText;  // the default as text, for the listing
    bool defIsZero;
    std::string usage;
  };
  const Flag* find(std::string_view name) const;
  // Sets a flag from its text; returns an empty string or the reason ("parse error", ...).
  std::string set(const Flag& f, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses and ends the process for a rejection (exit 2) or a help request (exit 0), as every
// program of the project does.
void parseOrExit(FlagSet& flags, const std::vector<std::string>& args);

// A command line that parsed but is wrong as a whole: the message and the usage listing on the
// error stream, exit 2.
[[noreturn]] void exitWithUsage(const FlagSet& flags, const std::string& message);

}  // namespace common
