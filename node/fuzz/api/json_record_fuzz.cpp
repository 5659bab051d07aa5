// The JSON body reader on arbitrary bytes: it must answer every input with a
// record or an error, never crash, and agree with itself on the same input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json_record.hpp"

namespace {

struct Sample {
  std::string recipient;
  std::optional<std::string> conversation_id;
  std::optional<std::uint64_t> amount;
  std::optional<std::uint8_t> round;
  std::string message;
  std::vector<std::string> tags;
  bool flag = false;
  std::int64_t score = 0;
};

const api::Record<Sample> kSample{"SampleRequest",
                                  {api::field("recipient", &Sample::recipient),
                                   api::field("conversation_id", &Sample::conversation_id),
                                   api::field("amount", &Sample::amount), api::field("round", &Sample::round),
                                   api::field("message", &Sample::message),
                                   api::field_or("tags", &Sample::tags, std::vector<std::string>{}),
                                   api::field_or("flag", &Sample::flag, false),
                                   api::field_or("score", &Sample::score, std::int64_t{0})}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::Request req;
  req.method = "POST";
  req.headers.push_back({"content-type", "application/json"});
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto first = api::json_body(req, kSample);
  auto second = api::json_body(req, kSample);
  if (first.has_value() != second.has_value()) __builtin_trap();
  if (!first && first.error().body != second.error().body) __builtin_trap();
  if (!first && first.error().status != 400 && first.error().status != 422) __builtin_trap();
  return 0;
}
