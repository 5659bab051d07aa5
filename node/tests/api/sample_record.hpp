// A request record with a field of every kind the JSON reader knows (text,
// optional text, unsigned and signed numbers of two widths, a list, a flag),
// shared by the reader's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json_record.hpp"

namespace api_test {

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

inline const api::Record<Sample> kSample{"SampleRequest",
                                  {api::field("recipient", &Sample::recipient),
                                   api::field("conversation_id", &Sample::conversation_id),
                                   api::field("amount", &Sample::amount), api::field("round", &Sample::round),
                                   api::field("message", &Sample::message),
                                   api::field_or("tags", &Sample::tags, std::vector<std::string>{"default"}),
                                   api::field_or("flag", &Sample::flag, false),
                                   api::field_or("score", &Sample::score, std::int64_t{0})}};

}  // namespace api_test
