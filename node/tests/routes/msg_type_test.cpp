#include "routes/msg_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MsgTypeCase {
  std::string name;
  uint16_t code;
};

TEST(ParseMsgType, NamesInAnyCase) {
  const MsgTypeCase cases[] = {
      {"ADVERTISE", 1},       {"discover", 2},      {"Propose", 3},     {"pRoPoSe", 3},
      {"COUNTER", 4},         {"accept", 5},        {"REJECT", 6},      {"deliver", 7},
      {"notarize_bid", 8},    {"NOTARIZE_ASSIGN", 9}, {"verdict", 10},  {"feedback", 11},
      {"DISPUTE", 12},        {"broadcast", 14},
      // The node's own types are never sent through the API.
      {"BEACON", 0},          {"beacon", 0},        {"BOUNTY", 0},
      // Spaces are part of the name; nothing is trimmed.
      {" PROPOSE", 0},        {"PROPOSE ", 0},      {"", 0},
      {"PROPOSAL", 0},        {"NOTARIZE-BID", 0},  {"3", 0},
      // Non-ASCII letters whose upper case is ASCII: dotless i, long s and
      // the "st" ligature.
      {"advert\u0131se", 1},  {"propo\u017Fe", 3},  {"broadca\uFB06", 14},
      {"d\u0131\u017Fcover", 2},
      // Look-alikes that do not upper-case to ASCII stay unknown.
      {"PROPOS\u0395", 0},    {"\u212Aeeper", 0},   {"PROPOSE\u200D", 0},
      // Not UTF-8.
      {std::string("PROPOS\xC5", 7), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::parse_msg_type(c.name), c.code) << c.name;
  }
}

TEST(ParseMsgType, LongInputIsRefused) {
  EXPECT_EQ(api::parse_msg_type(std::string(10000, 'a')), 0);
  EXPECT_EQ(api::parse_msg_type(std::string(10000, '\xC5')), 0);
}

TEST(ParseMsgType, GossipTypes) {
  for (uint16_t code = 0; code <= 16; ++code) {
    const bool gossip = code == 1 || code == 2 || code == 8 || code == 11 || code == 14;
    EXPECT_EQ(api::is_gossip_send_type(code), gossip) << code;
  }
}

}  // namespace
