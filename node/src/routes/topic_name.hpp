// Topic names: the slug of "/topics/{slug}/broadcast" and the topic a
// "/ws/topics" client follows. Both become part of a gossip topic
// ("/pellum/v1/t/" + name), which is why a slug may hold no '/' or '.'.
//
//   api::is_valid_topic_slug("weather:zürich")   // true
//   api::topic_name_in_force("  news ")          // "news"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace api {

inline constexpr std::string_view kNamedTopicPrefix = "/pellum/v1/t/";

// 1 to 128 bytes of UTF-8, each character alphabetic (Unicode Alphabetic),
// numeric (general category Nd, Nl or No), '-', ':' or '_'.
bool is_valid_topic_slug(std::string_view slug);

// The topic a stream follows: `topic` without Unicode white space at either
// end, when that is 1 to 128 bytes with no '/' and no "..". None otherwise.
std::optional<std::string> topic_name_in_force(std::string_view topic);

}  // namespace api
