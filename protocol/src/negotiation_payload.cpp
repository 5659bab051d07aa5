#include "protocol/negotiation_payload.hpp"

#include <string>

#include "protocol/payload.hpp"

namespace protocol {

base::Bytes NegotiationPayload::encode() const {
  auto bid = encode_bid_amount(amount);
  base::Bytes out(bid.begin(), bid.end());
  // nlohmann's objects are ordered maps (keys ascending by byte), and its
  // compact writer escapes exactly '"', '\\' and the characters below U+0020
  // (\b \t \n \f \r by name, the rest as \u00xx in lower case), leaving
  // '/', U+007F and non-ASCII text as raw UTF-8. Text that reaches here came
  // out of a JSON parser and is valid UTF-8; the replace handler only keeps
  // a malformed string from throwing.
  const std::string text = terms.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace protocol
