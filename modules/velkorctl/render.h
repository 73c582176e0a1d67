#pragma once
// The output formats: the agent's documents pretty-printed (keys in the agent's order, integers
// exact, unknown keys passed through), as readable blocks and tables, and a scan's rows as a table
// or as CSV (RFC 4180).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkorctl {

using Json = nlohmann::ordered_json;

enum class Format { Table, Json, Ndjson, Csv };

// The document of a reply; nullopt when the text is not JSON.
std::optional<Json> parseDocument(std::string_view text);
// Two blanks an indent, a line end after; text as the agent sent it when it is not JSON.
std::string pretty(std::string_view text);
// The text compact on one line (a document already is; a trailing line end is dropped).
std::string oneLine(std::string_view text);

// A document for a reader: the scalar members of an object as aligned "key  value" lines, each
// nested object a block under its path ("LinuxStatus.os"), a list of objects a table with a column
// per key, a list of plain values joined by ", "; null shows as "-".
std::string blocks(const Json& doc);

// Columns as wide as their widest cell, two blanks apart; the first row is the header.
std::string table(const std::vector<std::vector<std::string>>& rows);

// One host of a scan, from its result document.
struct HostRow {
  std::string range;  // the range it belongs to
  std::string ip;
  std::vector<std::string> names;
  std::string os;  // the system with the non-zero score; "-" when none
  int64_t score = 0;
  std::vector<std::string> openPorts;  // when the agent lists them
};
HostRow hostRow(std::string range, const Json& result);

// "range,ip,names,os,score,open_ports" and a row of it, each with its line end.
std::string csvHeader();
std::string csvRow(const HostRow& row);
// One field, quoted when it holds a comma, a quote or a line end.
std::string csvField(std::string_view s);

// What a range's end notice says of its "error": "" for none (null), "aborted" for {}, "invalid
// TYPE: TEXT" for a rejected value, the JSON itself otherwise.
std::string endError(const Json& error);

}  // namespace velkorctl
