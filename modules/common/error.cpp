#include "common/error.h"

#include <cstring>

#include "common/json.h"
#include "common/text.h"

namespace common {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Error Error::msg(std::string message) { return Error(std::move(message), "{}"); }

Error Error::errnum(int err) { return Error(errnoText(err), std::to_string(err)); }

Error Error::path(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += errnoText(err);
  json::Writer w;
  w.beginObject().field("Op", op).field("Path", path).field("Err", err).endObject();
  return Error(std::move(m), w.take());
}

Error Error::syscall(std::string_view name, int err) {
  std::string m(name);
  m += ": ";
  m += errnoText(err);
  json::Writer w;
  w.beginObject().field("Syscall", name).field("Err", err).endObject();
  return Error(std::move(m), w.take());
}

Error Error::parse(std::string_view type, std::string_view text) {
  std::string m = "invalid ";
  m += type;
  m += ": ";
  m += text;
  json::Writer w;
  w.beginObject().field("Type", type).field("Text", text).endObject();
  return Error(std::move(m), w.take());
}

Error Error::number(std::string_view func, std::string_view num, std::string_view reason) {
  std::string m = "strconv.";
  m += func;
  m += ": parsing ";
  m += quote(num);
  m += ": ";
  m += reason;
  json::Writer w;
  w.beginObject().field("Func", func).field("Num", num).key("Err").raw("{}").endObject();
  return Error(std::move(m), w.take());
}

Error Error::withJson(std::string message, std::string json) {
  if (json.empty()) json = "{}";
  return Error(std::move(message), std::move(json));
}

}  // namespace common
