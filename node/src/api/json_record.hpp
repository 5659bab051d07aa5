// Reading request records from JSON bodies.
//
// A record is read from one JSON object (keys matched exactly; keys the record
// does not name are skipped, whatever their value and however often they
// occur; a named key given twice is "duplicate field `x`"; the first missing
// required field, in declaration order, is "missing field `x`") or from one
// JSON array holding every field in declaration order ("invalid length N,
// expected struct X with M elements" otherwise). Values must have the field's
// JSON type: texts only strings, integers only integers in range (no
// fractions, exponents or quoted numbers); optional fields also take null.
// A value error names its field: "round: invalid value: integer `256`,
// expected u8".
//
//   struct Req { std::string recipient; std::optional<std::uint64_t> amount; };
//   const api::Record<Req> kReq{"Req", {api::field("recipient", &Req::recipient),
//                                       api::field("amount", &Req::amount)}};
//   auto body = api::json_body(request, kReq);   // or the 415/400/422 answer
//   if (!body) co_return body.error();
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "base/error.hpp"

namespace api {

struct JsonMember;

// A parsed JSON document that keeps every object member in order, duplicates
// included, so the record reader can tell a key given twice.
struct JsonValue {
  enum class Kind { null, boolean, unsigned_int, signed_int, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;  // unsigned_int
  std::int64_t i = 0;   // signed_int (always negative)
  std::string text;     // string, or the literal text of a floating number
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses one JSON document with nothing but whitespace after it. Nesting is
// limited to 128 levels. The error carries the parser's message.
base::Result<JsonValue> parse_json(std::string_view text);

// "string \"x\"", "integer `5`", "map", ... for error messages.
std::string describe_json(const JsonValue& v);

namespace json_read {
using Error = std::optional<std::string>;  // nullopt: the value was read

Error read(const JsonValue& v, std::string& out);
Error read(const JsonValue& v, bool& out);
Error read(const JsonValue& v, std::vector<std::string>& out);
// Any JSON number; one beyond the range of a double is refused.
Error read(const JsonValue& v, double& out);
Error read_unsigned(const JsonValue& v, std::uint64_t max, std::string_view type, std::uint64_t& out);
Error read_signed(const JsonValue& v, std::int64_t min, std::int64_t max, std::string_view type, std::int64_t& out);

template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
Error read(const JsonValue& v, I& out) {
  constexpr std::string_view names[] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64"};
  constexpr int idx = (sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3) + (std::is_signed_v<I> ? 4 : 0);
  if constexpr (std::is_unsigned_v<I>) {
    std::uint64_t x;
    if (auto e = read_unsigned(v, std::numeric_limits<I>::max(), names[idx], x)) return e;
    out = static_cast<I>(x);
  } else {
    std::int64_t x;
    if (auto e = read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), names[idx], x))
      return e;
    out = static_cast<I>(x);
  }
  return std::nullopt;
}

template <class V>
Error read(const JsonValue& v, std::optional<V>& out) {
  if (v.kind == JsonValue::Kind::null) {
    out.reset();
    return std::nullopt;
  }
  V inner{};
  if (auto e = read(v, inner)) return e;
  out = std::move(inner);
  return std::nullopt;
}
}  // namespace json_read

template <class T>
struct Field {
  enum class Presence { required, optional, defaulted };
  std::string_view name;
  Presence presence = Presence::required;
  std::function<json_read::Error(const JsonValue&, T&)> read;
  std::function<void(T&)> set_default;  // defaulted fields
};

template <class M>
inline constexpr bool kIsOptional = false;
template <class V>
inline constexpr bool kIsOptional<std::optional<V>> = true;

// A field read into `member`: optional when the member is a std::optional
// (absent or null gives none), required otherwise.
template <class T, class M>
Field<T> field(std::string_view name, M T::*member) {
  Field<T> f;
  f.name = name;
  f.presence = kIsOptional<M> ? Field<T>::Presence::optional : Field<T>::Presence::required;
  f.read = [member](const JsonValue& v, T& t) { return json_read::read(v, t.*member); };
  return f;
}

// A field that takes `fallback` when absent (null is a type error).
template <class T, class M>
Field<T> field_or(std::string_view name, M T::*member, M fallback) {
  Field<T> f = field(name, member);
  f.presence = Field<T>::Presence::defaulted;
  f.set_default = [member, fallback](T& t) { t.*member = fallback; };
  return f;
}

namespace detail {
std::string invalid_length(std::size_t got, std::string_view name, std::size_t want);
}

template <class T>
class Record {
 public:
  Record(std::string_view name, std::vector<Field<T>> fields) : name_(name), fields_(std::move(fields)) {}

  std::string_view name() const { return name_; }

  base::Result<T> read(const JsonValue& v) const {
    if (v.kind == JsonValue::Kind::object) return read_object(v);
    if (v.kind == JsonValue::Kind::array) return read_array(v);
    return base::fail("invalid type: " + describe_json(v) + ", expected struct " + std::string(name_));
  }

 private:
  base::Result<T> read_object(const JsonValue& v) const {
    T out{};
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, value] : v.members) {
      std::size_t idx = 0;
      while (idx < fields_.size() && fields_[idx].name != key) ++idx;
      if (idx == fields_.size()) continue;  // not ours: skipped
      if (seen[idx]) return base::fail("duplicate field `" + key + "`");
      seen[idx] = true;
      if (auto e = fields_[idx].read(value, out)) return base::fail(key + ": " + *e);
    }
    for (std::size_t idx = 0; idx < fields_.size(); ++idx) {
      if (seen[idx]) continue;
      const auto& f = fields_[idx];
      if (f.presence == Field<T>::Presence::required)
        return base::fail("missing field `" + std::string(f.name) + "`");
      if (f.presence == Field<T>::Presence::defaulted) f.set_default(out);
    }
    return out;
  }

  base::Result<T> read_array(const JsonValue& v) const {
    if (v.items.size() != fields_.size()) return base::fail(detail::invalid_length(v.items.size(), name_, fields_.size()));
    T out{};
    for (std::size_t idx = 0; idx < fields_.size(); ++idx) {
      if (auto e = fields_[idx].read(v.items[idx], out)) return base::fail(std::to_string(idx) + ": " + *e);
    }
    return out;
  }

  std::string_view name_;
  std::vector<Field<T>> fields_;
};

// True when the Content-Type is application/json or application/<x>+json.
bool is_json_content_type(const Request& req);

// The framework's answers to a body it cannot use.
Response body_content_type_rejection();                 // 415
Response body_syntax_rejection(std::string_view detail);  // 400
Response body_data_rejection(std::string_view detail);    // 422

// Reads the request body as any JSON value: the content type, then the
// syntax; each failure is the answer to send.
std::expected<JsonValue, Response> json_value_body(const Request& req);

// The value of the last member named `key` of an object (a key given twice
// counts as its later value); nullptr when there is none or `v` is no object.
const JsonValue* last_member(const JsonValue& v, std::string_view key);

// Reads the request body as the record: the content type, then the JSON
// syntax, then the record's fields; each failure is the answer to send.
template <class T>
std::expected<T, Response> json_body(const Request& req, const Record<T>& record) {
  if (!is_json_content_type(req)) return std::unexpected(body_content_type_rejection());
  auto doc = parse_json(req.body);
  if (!doc) return std::unexpected(body_syntax_rejection(doc.error().message()));
  auto value = record.read(*doc);
  if (!value) return std::unexpected(body_data_rejection(value.error().message()));
  return std::move(*value);
}

}  // namespace api
