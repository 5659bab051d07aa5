#include "p2p/swarm.hpp"

#include "base/error.hpp"

namespace p2p {

std::string_view name_of(DialError::Kind kind) {
  switch (kind) {
    case DialError::Kind::LocalPeerId:
      return "local_peer_id";
    case DialError::Kind::NoAddresses:
      return "no_addresses";
    case DialError::Kind::PeerCondition:
      return "peer_condition";
    case DialError::Kind::WrongPeerId:
      return "wrong_peer_id";
    case DialError::Kind::Aborted:
      return "aborted";
    case DialError::Kind::Transport:
      return "transport";
  }
  return "unknown";
}

// A kind is the enumerator plus one: the enum starts at LocalPeerId = 0,
// which as an error code would read as no kind at all.
std::error_code make_error_code(DialError::Kind kind) {
  static const base::KindCategory<int> category(
      "dial", [](int value) { return name_of(static_cast<DialError::Kind>(value - 1)); });
  return {static_cast<int>(kind) + 1, category};
}

base::Error DialError::to_error() const { return base::Error(message).with_kind(kind); }

}  // namespace p2p
