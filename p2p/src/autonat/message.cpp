/*
 * Translates between the checked Message variant and its protobuf form. Encoding writes whichever
 * alternative the variant holds. Decoding bounds the size, parses, and then branches on the type
 * field to fill one alternative, turning raw ids and addresses into typed values. Failures go
 * through one helper, so they share a kind.
 */
#include "autonat/message.hpp"

#include <fmt/format.h>

// protoc names the header after the proto's path below the source tree.
#if __has_include("src/autonat/autonat.pb.h")
#include "src/autonat/autonat.pb.h"
#else
#include "autonat.pb.h"
#include "p2p/error.hpp"
#endif

namespace p2p::autonat {

namespace {

constexpr int32_t kDial = 0;
constexpr int32_t kDialResponse = 1;

base::Bytes to_bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }
std::string to_string(base::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

base::Error bad(std::string message) { return base::Error(std::move(message)).with_kind(Errc::bad_request); }

// The wire value can be any integer, so it is matched against the known codes before it becomes an
// enum. Encoding goes the other way with a plain cast, so the enumerators must carry these same
// numbers.
std::optional<AutonatResponseStatus> status_from(int32_t v) {
  switch (v) {
    case 0: return AutonatResponseStatus::Ok;
    case 100: return AutonatResponseStatus::DialError;
    case 101: return AutonatResponseStatus::DialRefused;
    case 200: return AutonatResponseStatus::BadRequest;
    case 300: return AutonatResponseStatus::InternalError;
    default: return std::nullopt;
  }
}

}  // namespace

base::Bytes Message::encode() const {
  pb::Message m;
  if (const auto* d = std::get_if<DialRequest>(&body)) {
    m.set_type(kDial);
    // The mutable accessors create both submessages, so a DIAL with no addresses still passes the
    // presence checks in decode.
    auto* peer = m.mutable_dial()->mutable_peer();
    peer->set_id(to_string(d->peer.to_bytes()));
    for (const auto& a : d->addrs) peer->add_addrs(to_string(a.to_bytes()));
  } else {
    const auto& r = std::get<DialResponse>(body);
    m.set_type(kDialResponse);
    auto* resp = m.mutable_dialresponse();
    resp->set_status(static_cast<int32_t>(r.status));
    if (!r.status_text.empty()) resp->set_statustext(r.status_text);
    if (r.addr) resp->set_addr(to_string(r.addr->to_bytes()));
  }
  auto out = m.SerializeAsString();
  return to_bytes(out);
}

base::Result<Message> Message::decode(base::ByteView bytes) {
  // Checked before parsing, which bounds the work and keeps the size within the int that
  // ParseFromArray takes.
  if (bytes.size() > kMaxMessageSize)
    return std::unexpected(bad(fmt::format("autonat message of {} bytes, more than {}", bytes.size(), kMaxMessageSize)));
  pb::Message m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(bad("autonat message is not a valid protobuf"));
  const int32_t type = m.type();  // absent reads as DIAL (0)
  if (type == kDial) {
    if (!m.has_dial() || !m.dial().has_peer()) return std::unexpected(bad("autonat DIAL without peer info"));
    const auto& info = m.dial().peer();
    if (!info.has_id()) return std::unexpected(bad("autonat DIAL without a peer id"));
    auto id = PeerId::from_bytes(to_bytes(info.id()));
    if (!id) return std::unexpected(bad("autonat DIAL with a peer id that does not parse"));
    DialRequest d{std::move(*id), {}};
    for (const auto& raw : info.addrs()) {
      // Only addresses that parsed count towards the cap: 70 entries of which 10 are malformed
      // give 60, not 54.
      if (d.addrs.size() == kMaxDialAddresses) break;
      if (auto a = Multiaddr::from_bytes(to_bytes(raw))) d.addrs.push_back(std::move(*a));
    }
    return Message{std::move(d)};
  }
  if (type == kDialResponse) {
    if (!m.has_dialresponse()) return std::unexpected(bad("autonat DIAL_RESPONSE without a response"));
    const auto& r = m.dialresponse();
    auto status = status_from(r.status());
    if (!status) return std::unexpected(bad(fmt::format("autonat DIAL_RESPONSE with unknown status {}", r.status())));
    DialResponse out{*status, r.statustext().substr(0, kMaxStatusText), std::nullopt};
    if (r.has_addr()) {
      auto a = Multiaddr::from_bytes(to_bytes(r.addr()));
      // A response carries a single address, so a malformed one fails the whole message instead of
      // being skipped as in a DIAL.
      if (!a) return std::unexpected(bad("autonat DIAL_RESPONSE with an address that does not parse"));
      out.addr = std::move(*a);
    }
    return Message{std::move(out)};
  }
  return std::unexpected(bad(fmt::format("autonat message of unknown type {}", type)));
}

}  // namespace p2p::autonat
