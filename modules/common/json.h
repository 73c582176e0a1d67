#pragma once
// Compact JSON writer. Keys come out in the order the caller writes them; text is escaped with
// <, > and & as \u003c, \u003e, \u0026 and invalid UTF-8 as \ufffd; floats in the shortest form that
// reads back, with an exponent outside [1e-6, 1e21) ("3.2e-7"); 64-bit integers exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& str(std::string_view s);
  Writer& i64(int64_t v);
  Writer& u64(uint64_t v);
  // A NaN or an infinity cannot be written: the writer records an error and writes 0 in its place.
  Writer& f64(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A value already in JSON form (an error's fields, a nested document).
  Writer& raw(std::string_view json);

  // Shorthands for "key":value.
  Writer& field(std::string_view k, std::string_view v) { return key(k).str(v); }
  Writer& field(std::string_view k, const char* v) { return key(k).str(v); }
  Writer& field(std::string_view k, const std::string& v) { return key(k).str(v); }
  Writer& field(std::string_view k, bool v) { return key(k).boolean(v); }
  Writer& field(std::string_view k, int32_t v) { return key(k).i64(v); }
  Writer& field(std::string_view k, int64_t v) { return key(k).i64(v); }
  Writer& field(std::string_view k, uint16_t v) { return key(k).u64(v); }
  Writer& field(std::string_view k, uint32_t v) { return key(k).u64(v); }
  Writer& field(std::string_view k, uint64_t v) { return key(k).u64(v); }
  Writer& field(std::string_view k, double v) { return key(k).f64(v); }

  // A list of texts: null when absent, [] when empty.
  Writer& strings(const std::optional<std::vector<std::string>>& list);

  // The first encoding error, such as "json: unsupported value: NaN"; empty when none.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::string error_;
  // One entry per open container: true once it holds a member (a comma is due before the next).
  std::vector<bool> stack_;
  bool afterKey_ = false;
};

// Appends s to out as a JSON string literal (quotes included).
void appendString(std::string& out, std::string_view s);
// The text of a float as the writer prints it; nullopt for NaN and infinities.
std::optional<std::string> formatFloat(double v);

}  // namespace common::json
