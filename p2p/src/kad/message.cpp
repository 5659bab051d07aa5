/*
 * Converts a Message to protobuf bytes and back. Encoding copies the type, key, optional record
 * and both peer lists as they stand, applying no limits. Decoding parses first, then checks the
 * type, then reads each peer list through one helper that bounds it. A failed parse, an unknown
 * type or an overlong list rejects the whole message, while a bad id or address costs only that
 * entry.
 */
#include "kad/message.hpp"

#include <fmt/format.h>

// protoc names the header after the proto's path below the source tree.
#if __has_include("src/kad/dht.pb.h")
#include "src/kad/dht.pb.h"
#else
#include "dht.pb.h"
#include "p2p/error.hpp"
#endif

namespace p2p::kad {

namespace {

base::Bytes to_bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }
std::string to_string(base::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Writes every peer given, so a list longer than kMaxPeersPerMessage encodes here but is refused
// by get_peers.
void put_peers(const std::vector<MessagePeer>& peers,
               google::protobuf::RepeatedPtrField<pb::Message::Peer>* out) {
  for (const auto& p : peers) {
    auto* q = out->Add();
    q->set_id(to_string(p.id.to_bytes()));
    for (const auto& a : p.addrs) q->add_addrs(to_string(a.to_bytes()));
    q->set_connection(static_cast<int32_t>(p.connection));
  }
}

base::Result<std::vector<MessagePeer>> get_peers(const google::protobuf::RepeatedPtrField<pb::Message::Peer>& in,
                                                  std::string_view what) {
  // Counted before anything is reserved or parsed, and over the entries as sent: 65 peers fail
  // even if some ids would be dropped below.
  if (static_cast<size_t>(in.size()) > kMaxPeersPerMessage)
    return std::unexpected(
        base::Error(fmt::format("kad message names {} {} peers, more than {}", in.size(), what, kMaxPeersPerMessage))
            .with_kind(Errc::too_many_peers));
  std::vector<MessagePeer> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& p : in) {
    auto id = PeerId::from_bytes(to_bytes(p.id()));
    if (!id) continue;
    MessagePeer mp{std::move(*id), {}, ConnectionType::NotConnected};
    // A value outside 0 to 3 leaves NotConnected in place, so the peer is kept and the cast yields
    // a named enumerator.
    if (p.connection() >= 0 && p.connection() <= static_cast<int32_t>(ConnectionType::CannotConnect))
      mp.connection = static_cast<ConnectionType>(p.connection());
    for (const auto& a : p.addrs()) {
      // Only addresses that parsed count towards the cap, so malformed ones do not crowd out good
      // ones after them.
      if (mp.addrs.size() == kMaxAddressesPerPeer) break;
      auto addr = Multiaddr::from_bytes(to_bytes(a));
      if (addr) mp.addrs.push_back(std::move(*addr));
    }
    out.push_back(std::move(mp));
  }
  return out;
}

}  // namespace

std::string_view message_type_name(MessageType type) {
  switch (type) {
    case MessageType::PutValue: return "PUT_VALUE";
    case MessageType::GetValue: return "GET_VALUE";
    case MessageType::AddProvider: return "ADD_PROVIDER";
    case MessageType::GetProviders: return "GET_PROVIDERS";
    case MessageType::FindNode: return "FIND_NODE";
    case MessageType::Ping: return "PING";
  }
  return "UNKNOWN";
}

base::Bytes Message::encode() const {
  pb::Message m;
  m.set_type(static_cast<int32_t>(type));
  if (!key.empty() || type != MessageType::Ping) m.set_key(to_string(key));
  if (record) {
    auto* r = m.mutable_record();
    r->set_key(to_string(record->key));
    r->set_value(to_string(record->value));
  }
  put_peers(closer_peers, m.mutable_closerpeers());
  put_peers(provider_peers, m.mutable_providerpeers());
  return to_bytes(m.SerializeAsString());
}

base::Result<Message> Message::decode(base::ByteView bytes) {
  pb::Message m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(base::Error("kad message is not valid protobuf").with_kind(Errc::malformed));
  // An absent type is PUT_VALUE (0), as proto3 writers leave it out.
  if (m.type() < 0 || m.type() > static_cast<int32_t>(MessageType::Ping))
    return std::unexpected(
        base::Error(fmt::format("kad message of unknown type {}", m.type())).with_kind(Errc::malformed));
  Message out;
  out.type = static_cast<MessageType>(m.type());
  out.key = to_bytes(m.key());
  // Without a record field the optional stays empty, which keeps a missing record apart from one
  // with empty bytes.
  if (m.has_record()) out.record = Record{to_bytes(m.record().key()), to_bytes(m.record().value())};
  // Each list has its own limit, so one message may carry up to 64 closer peers and 64 providers.
  auto closer = get_peers(m.closerpeers(), "closer");
  if (!closer) return std::unexpected(std::move(closer.error()));
  out.closer_peers = std::move(*closer);
  auto providers = get_peers(m.providerpeers(), "provider");
  if (!providers) return std::unexpected(std::move(providers.error()));
  out.provider_peers = std::move(*providers);
  return out;
}

}  // namespace p2p::kad
