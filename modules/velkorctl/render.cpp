#include "velkorctl/render.h"

#include <algorithm>

#include "common/text.h"

namespace velkorctl {
namespace {

constexpr int kIndent = 2;
// A table's cell beyond this is cut (the json output has it whole).
constexpr size_t kMaxCell = 60;

std::string dump(const Json& j, int indent = -1) {
  // Invalid UTF-8 in a text shows as U+FFFD rather than ending the output.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

bool plain(const Json& j) { return !j.is_object() && !j.is_array(); }

// A value in one cell: text without its quotes, null as "-", anything nested compact.
std::string cell(const Json& j) {
  if (j.is_null()) return "-";
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array() && std::all_of(j.begin(), j.end(), plain)) {
    std::vector<std::string> parts;
    for (const auto& v : j) parts.push_back(cell(v));
    return parts.empty() ? "-" : common::join(parts, ", ");
  }
  return dump(j);
}

std::string clipped(std::string s) {
  if (s.size() <= kMaxCell) return s;
  size_t cut = kMaxCell - 3;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  return s.substr(0, cut) + "...";
}

bool listOfObjects(const Json& j) {
  return j.is_array() && !j.empty() && std::all_of(j.begin(), j.end(), [](const Json& v) { return v.is_object(); });
}

void block(const Json& doc, const std::string& path, std::string& out) {
  if (listOfObjects(doc)) {
    std::vector<std::string> keys;
    for (const auto& row : doc) {
      for (const auto& [k, v] : row.items()) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
    }
    std::vector<std::vector<std::string>> rows{keys};
    for (const auto& row : doc) {
      auto& r = rows.emplace_back();
      for (const auto& k : keys) r.push_back(row.contains(k) ? clipped(cell(row[k])) : "");
    }
    if (!path.empty()) out += "== " + path + " ==\n";
    out += table(rows) + "\n";
    return;
  }
  if (!doc.is_object()) {
    if (!path.empty()) out += "== " + path + " ==\n";
    out += cell(doc) + "\n\n";
    return;
  }
  std::vector<std::vector<std::string>> lines;
  for (const auto& [k, v] : doc.items()) {
    if (!listOfObjects(v) && !v.is_object()) lines.push_back({k, cell(v)});
  }
  if (!lines.empty()) {
    if (!path.empty()) out += "== " + path + " ==\n";
    out += table(lines) + "\n";
  }
  for (const auto& [k, v] : doc.items()) {
    if (listOfObjects(v) || v.is_object()) block(v, path.empty() ? k : path + "." + k, out);
  }
}

}  // namespace

std::optional<Json> parseDocument(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string pretty(std::string_view text) {
  auto doc = parseDocument(text);
  if (!doc) return oneLine(text) + "\n";
  return dump(*doc, kIndent) + "\n";
}

std::string oneLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string blocks(const Json& doc) {
  std::string out;
  block(doc, "", out);
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  return out;
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& r : rows) {
    if (widths.size() < r.size()) widths.resize(r.size());
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(widths[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

HostRow hostRow(std::string range, const Json& result) {
  HostRow row;
  row.range = std::move(range);
  if (!result.is_object()) return row;
  if (auto ip = result.find("ip"); ip != result.end() && ip->is_string()) row.ip = ip->get<std::string>();
  if (auto names = result.find("names"); names != result.end() && names->is_array()) {
    for (const auto& n : *names) row.names.push_back(n.is_string() ? n.get<std::string>() : dump(n));
  }
  row.os = "-";
  if (auto os = result.find("guessedOs"); os != result.end() && os->is_object()) {
    for (const auto& [name, score] : os->items()) {
      if (score.is_number_integer() && score.get<int64_t>() != 0) {
        row.os = name;
        row.score = score.get<int64_t>();
        break;
      }
    }
  }
  if (auto ports = result.find("openPorts"); ports != result.end() && ports->is_array()) {
    for (const auto& p : *ports) row.openPorts.push_back(cell(p));
  }
  return row;
}

std::string csvHeader() { return "range,ip,names,os,score,open_ports\r\n"; }

std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csvRow(const HostRow& row) {
  return csvField(row.range) + "," + csvField(row.ip) + "," + csvField(common::join(row.names, " ")) + "," +
         csvField(row.os) + "," + std::to_string(row.score) + "," + csvField(common::join(row.openPorts, " ")) +
         "\r\n";
}

std::string endError(const Json& error) {
  if (error.is_null()) return "";
  if (error.is_object() && error.empty()) return "aborted";
  if (error.is_object() && error.contains("Type") && error.contains("Text") && error["Type"].is_string() &&
      error["Text"].is_string())
    return "invalid " + error["Type"].get<std::string>() + ": " + error["Text"].get<std::string>();
  return dump(error);
}

}  // namespace velkorctl
