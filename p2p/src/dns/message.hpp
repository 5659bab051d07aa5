// DNS messages (RFC 1035) as the resolver and mDNS (RFC 6762) exchange them.
//
// Decoding never trusts the sender: names are at most 255 bytes in labels of
// at most 63, every compression pointer must point before itself (so a loop
// cannot be built), a message holds at most `kMaxRecords` records, and a
// record's data must fit its type (4 bytes for A, 16 for AAAA, whole strings
// for TXT). Names are compared as DNS does, without regard to ASCII case.
// Encoding writes names uncompressed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace p2p::dns {

enum class RecordType : uint16_t { A = 1, CNAME = 5, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };

inline constexpr uint16_t kClassIn = 1;
inline constexpr size_t kMaxNameSize = 255;
inline constexpr size_t kMaxRecords = 256;

// Header flags.
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kFlagTruncated = 0x0200;
inline constexpr uint16_t kFlagRecursionDesired = 0x0100;
inline constexpr uint16_t kFlagRecursionAvailable = 0x0080;
inline uint16_t rcode(uint16_t flags) { return flags & 0x000f; }
inline constexpr uint16_t kRcodeNameError = 3;
inline constexpr uint16_t kRcodeNoError = 0;

struct Question {
  std::string name;  // dotted, without the root's trailing dot
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // mDNS: the top bit asks for a unicast answer
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // mDNS: the top bit flushes the cache
  uint32_t ttl = 0;
  // A and AAAA addresses, TXT strings, a PTR or CNAME target; raw bytes otherwise.
  std::variant<std::array<uint8_t, 4>, std::array<uint8_t, 16>, std::vector<std::string>, std::string, base::Bytes>
      data;

  static Record a(std::string name, uint32_t ttl, std::array<uint8_t, 4> address);
  static Record aaaa(std::string name, uint32_t ttl, std::array<uint8_t, 16> address);
  static Record txt(std::string name, uint32_t ttl, std::vector<std::string> strings);
  static Record ptr(std::string name, uint32_t ttl, std::string target);
  static Record cname(std::string name, uint32_t ttl, std::string target);
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  // Fails when a name or a TXT string is too long for the wire.
  base::Result<base::Bytes> encode() const;
  static base::Result<Message> decode(base::ByteView bytes);
};

// DNS names compare without regard to ASCII case; a trailing dot is ignored.
bool same_name(std::string_view a, std::string_view b);

}  // namespace p2p::dns
