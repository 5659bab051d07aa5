// Compact JSON text, written key by key in the order the caller gives.
//
// Strings are escaped the way the API's clients expect: only the quotation
// mark, the backslash and characters below U+0020 (with the short forms \b \t
// \n \f \r); everything else, U+007F and non-ASCII included, is copied as
// its raw UTF-8 bytes.
//
//   api::JsonWriter w;
//   w.begin_object(); w.key("nonce"); w.value(7u); w.end_object();
//   std::string text = std::move(w).take();   // {"nonce":7}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api {

class JsonWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(bool b);
  void value(std::uint64_t v);
  void value(std::int64_t v);
  void value(std::uint32_t v) { value(static_cast<std::uint64_t>(v)); }
  void value(std::int32_t v) { value(static_cast<std::int64_t>(v)); }
  // The shortest text that reads back as `v`, with ".0" on whole numbers so
  // it stays a float ("12.5", "3.0", "1e21"); NaN and infinities as null.
  void value(double v);
  void null();
  template <class V>
  void value(const std::optional<V>& v) {
    if (v) value(*v);
    else null();
  }
  // Key and value in one call.
  template <class V>
  void field(std::string_view k, const V& v) {
    key(k);
    value(v);
  }

  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  void open(char c);
  void close(char c);

  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
};

// Appends `s` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view s);

}  // namespace api
