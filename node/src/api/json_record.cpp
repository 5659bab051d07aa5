/*
 * Parses JSON text into a JsonValue tree and reads typed values out of it, wording each mismatch
 * as a text for the client. For a request, json_value_body checks the content type first, then
 * parse_json runs the parser with a TreeBuilder, which assembles the tree event by event. The
 * json_read functions then convert single values: they return nothing on success and a message
 * otherwise.
 */
#include "api/json_record.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "api/json_writer.hpp"

namespace api {
namespace {

// Counts the containers open at once: 128 nested arrays parse, and the opening of one more inside
// them fails.
constexpr std::size_t kMaxDepth = 128;

// Builds a JsonValue tree from the parser's events, keeping every member of
// an object (the parser's own tree would merge a key given twice).
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonValue root;
  // Stays empty when a callback stops the parse without giving a reason; parse_json then falls
  // back to "invalid JSON".
  std::string error;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool b) override {
    JsonValue v;
    v.kind = JsonValue::Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  // Non-negative numbers are stored as unsigned whichever event brings them, so signed_int holds
  // negative values only. The readers below rely on that. "-0" arrives here as 0 and becomes an
  // unsigned 0.
  bool number_integer(number_integer_t n) override {
    JsonValue v;
    if (n >= 0) {
      v.kind = JsonValue::Kind::unsigned_int;
      v.u = static_cast<std::uint64_t>(n);
    } else {
      v.kind = JsonValue::Kind::signed_int;
      v.i = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    JsonValue v;
    v.kind = JsonValue::Kind::unsigned_int;
    v.u = n;
    return put(std::move(v));
  }
  // Keeps the number's text instead of the parsed double, so messages can show it as it was
  // written. An integer too big for 64 bits, such as 18446744073709551616, also arrives here, and
  // so reads as a double but not as an integer.
  bool number_float(number_float_t, const string_t& s) override {
    JsonValue v;
    v.kind = JsonValue::Kind::floating;
    v.text = s;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    JsonValue v;
    v.kind = JsonValue::Kind::string;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JsonValue::Kind::object); }
  // The key arrives before its value, so it waits here until put or open attaches it to the
  // member.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = error.find("] "); error.starts_with("[json.exception") && p != std::string::npos)
      error.erase(0, p + 2);
    return false;
  }

 private:
  // Places a finished value: as the root when no container is open, else at the end of the
  // innermost one. Scalars never go on the stack.
  bool put(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    JsonValue& top = *stack_.back();
    if (top.kind == JsonValue::Kind::array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(JsonMember{std::move(pending_key_), std::move(v)});
      // A moved-from string has an unspecified content, so it is cleared explicitly.
      pending_key_.clear();
    }
    return true;
  }
  // Puts the empty container in its final place first and only then takes its address, because
  // later events fill it through that pointer.
  bool open(JsonValue::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    JsonValue v;
    v.kind = kind;
    JsonValue* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else {
      JsonValue& top = *stack_.back();
      if (top.kind == JsonValue::Kind::array) {
        top.items.push_back(std::move(v));
        slot = &top.items.back();
      } else {
        top.members.push_back(JsonMember{std::move(pending_key_), std::move(v)});
        pending_key_.clear();
        slot = &top.members.back().value;
      }
    }
    stack_.push_back(slot);
    return true;
  }
  // The container already sits in the tree, so closing it only makes its parent the innermost one
  // again.
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: only the innermost open container grows, and the
  // containers holding the others are not touched until it closes.
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
};

}  // namespace

base::Result<JsonValue> parse_json(std::string_view text) {
  TreeBuilder builder;
  // The last argument makes the parser strict: anything but whitespace after the first value is an
  // error, so "1 2" fails.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return base::fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

// Scalars are shown with their value, as in "integer `7`", while arrays and objects are named by
// kind only, which keeps a large body out of the message.
std::string describe_json(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::null: return "null";
    case JsonValue::Kind::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::unsigned_int: return "integer `" + std::to_string(v.u) + "`";
    case JsonValue::Kind::signed_int: return "integer `" + std::to_string(v.i) + "`";
    case JsonValue::Kind::floating: return "floating point `" + v.text + "`";
    case JsonValue::Kind::string: {
      std::string out = "string ";
      append_json_string(out, v.text);
      return out;
    }
    case JsonValue::Kind::array: return "sequence";
    case JsonValue::Kind::object: return "map";
  }
  return "value";
}

namespace json_read {

Error read(const JsonValue& v, std::string& out) {
  if (v.kind != JsonValue::Kind::string) return "invalid type: " + describe_json(v) + ", expected a string";
  out = v.text;
  return std::nullopt;
}

Error read(const JsonValue& v, bool& out) {
  if (v.kind != JsonValue::Kind::boolean) return "invalid type: " + describe_json(v) + ", expected a boolean";
  out = v.boolean;
  return std::nullopt;
}

// An element's error is prefixed with its index: ["a", 5] gives "1: invalid type: integer `5`,
// expected a string". On such a failure `out` holds the elements before the bad one.
Error read(const JsonValue& v, std::vector<std::string>& out) {
  if (v.kind != JsonValue::Kind::array) return "invalid type: " + describe_json(v) + ", expected a sequence";
  out.clear();
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    std::string s;
    if (auto e = read(v.items[i], s)) return std::to_string(i) + ": " + *e;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

// Integers are accepted too; above 2^53 the conversion may round them.
Error read(const JsonValue& v, double& out) {
  switch (v.kind) {
    case JsonValue::Kind::unsigned_int:
      out = static_cast<double>(v.u);
      return std::nullopt;
    case JsonValue::Kind::signed_int:
      out = static_cast<double>(v.i);
      return std::nullopt;
    case JsonValue::Kind::floating: {
      double d = 0;
      const char* end = v.text.data() + v.text.size();
      auto [ptr, ec] = std::from_chars(v.text.data(), end, d);
      // The whole text must be consumed and the result finite; `out` is written only after that.
      if (ec != std::errc{} || ptr != end || !std::isfinite(d))
        return "invalid value: number `" + v.text + "` out of range, expected f64";
      out = d;
      return std::nullopt;
    }
    default:
      return "invalid type: " + describe_json(v) + ", expected f64";
  }
}

// A number outside the range is an "invalid value", anything else an "invalid type". With max 255,
// 300 and -1 give the first, while 3.0 gives the second because it is stored as floating.
Error read_unsigned(const JsonValue& v, std::uint64_t max, std::string_view type, std::uint64_t& out) {
  if (v.kind == JsonValue::Kind::unsigned_int) {
    if (v.u > max) return "invalid value: " + describe_json(v) + ", expected " + std::string(type);
    out = v.u;
    return std::nullopt;
  }
  if (v.kind == JsonValue::Kind::signed_int)
    return "invalid value: " + describe_json(v) + ", expected " + std::string(type);
  return "invalid type: " + describe_json(v) + ", expected " + std::string(type);
}

Error read_signed(const JsonValue& v, std::int64_t min, std::int64_t max, std::string_view type, std::int64_t& out) {
  if (v.kind == JsonValue::Kind::signed_int) {
    // A signed_int is negative here, so only the lower bound needs a look.
    if (v.i < min) return "invalid value: " + describe_json(v) + ", expected " + std::string(type);
    out = v.i;
    return std::nullopt;
  }
  if (v.kind == JsonValue::Kind::unsigned_int) {
    // Compared as unsigned, so that a value above the int64 range is refused before the cast
    // below. `max` must not be negative, or it would wrap to a huge limit.
    if (v.u > static_cast<std::uint64_t>(max))
      return "invalid value: " + describe_json(v) + ", expected " + std::string(type);
    out = static_cast<std::int64_t>(v.u);
    return std::nullopt;
  }
  return "invalid type: " + describe_json(v) + ", expected " + std::string(type);
}

}  // namespace json_read

namespace detail {
// For 2, "Point" and 3 the text is "invalid length 2, expected struct Point with 3 elements".
std::string invalid_length(std::size_t got, std::string_view name, std::size_t want) {
  return "invalid length " + std::to_string(got) + ", expected struct " + std::string(name) + " with " +
         std::to_string(want) + " elements";
}
}  // namespace detail

bool is_json_content_type(const Request& req) {
  const std::string* ct = req.header("content-type");
  if (!ct) return false;
  std::string_view mime(*ct);
  // Drops parameters such as "; charset=utf-8"; without a semicolon the whole value stays.
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  if (!header_name_equals(mime.substr(0, slash), "application")) return false;
  std::string_view sub = mime.substr(slash + 1);
  if (header_name_equals(sub, "json")) return true;
  // A suffix type such as "application/problem+json" counts as JSON, but a name must stand before
  // the suffix: "application/+json" is refused.
  return sub.size() > 5 && header_name_equals(sub.substr(sub.size() - 5), "+json");
}

Response body_content_type_rejection() {
  return text_response(415, "Expected request with `Content-Type: application/json`");
}

Response body_syntax_rejection(std::string_view detail) {
  return text_response(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

// For a body that is valid JSON but does not fit the wanted type, hence 422 where broken syntax
// gets 400.
Response body_data_rejection(std::string_view detail) {
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

// The content type is judged before the body is parsed, so a wrong type gets 415 even when the
// body is broken too.
std::expected<JsonValue, Response> json_value_body(const Request& req) {
  if (!is_json_content_type(req)) return std::unexpected(body_content_type_rejection());
  auto doc = parse_json(req.body);
  if (!doc) return std::unexpected(body_syntax_rejection(doc.error().message()));
  return std::move(*doc);
}

// With {"a":1,"a":2} the key "a" gives 2. Null means no such member or not an object; a member
// whose value is JSON null still gives a pointer. The pointer leads into `v` and lasts no longer
// than it.
const JsonValue* last_member(const JsonValue& v, std::string_view key) {
  if (v.kind != JsonValue::Kind::object) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [k, value] : v.members) {
    if (k == key) found = &value;
  }
  return found;
}

}  // namespace api
