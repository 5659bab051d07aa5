// The Kademlia RPC message, checked and bounded, and its wire form.
//
// Decoding never trusts the peer: an unknown message type, a message with
// more peers than any honest answer holds, or a record without a key is an
// error naming the fault; peers whose id does not parse and addresses that
// do not parse are left out, and each peer keeps at most
// `kMaxAddressesPerPeer` addresses.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/kademlia.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p::kad {

enum class MessageType { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };
std::string_view message_type_name(MessageType type);

enum class ConnectionType { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

// An answer names at most k (20) closer peers and a few providers; anything
// well beyond that is not a peer we want to hear from.
inline constexpr size_t kMaxPeersPerMessage = 64;
inline constexpr size_t kMaxAddressesPerPeer = 16;

struct MessagePeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::NotConnected;
};

struct Message {
  MessageType type = MessageType::Ping;
  base::Bytes key;
  std::optional<Record> record;
  std::vector<MessagePeer> closer_peers;
  std::vector<MessagePeer> provider_peers;

  base::Bytes encode() const;
  static base::Result<Message> decode(base::ByteView bytes);
};

}  // namespace p2p::kad
