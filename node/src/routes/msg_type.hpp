// Message-type names as the local API reads them.
//
// Applications name the type of an envelope they send as text ("PROPOSE",
// "propose", "Propose" all work). The name is upper-cased by the full Unicode
// case mapping first, so the few non-ASCII letters whose upper case is ASCII
// (dotless "ı", long "ſ", the "ﬆ" ligature ...) also spell a type.
//
//   uint16_t code = api::parse_msg_type("deliver");    // 7
//   if (code == 0) ... // unknown, or one the API never sends (BEACON, BOUNTY)
#pragma once

#include <cstdint>
#include <string_view>

namespace api {

// The message-type code for `name`, or 0 when it names no type that the API
// sends: BEACON (13) and BOUNTY (15) are the node's own and are refused.
// Surrounding spaces are part of the name.
uint16_t parse_msg_type(std::string_view name);

// True for the types that travel by gossip (ADVERTISE, DISCOVER,
// NOTARIZE_BID, FEEDBACK, BROADCAST); their envelopes carry 32 zero bytes as
// recipient.
bool is_gossip_send_type(uint16_t code);

}  // namespace api
