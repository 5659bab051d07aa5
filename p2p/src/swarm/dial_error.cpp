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

std::error_code make_error_code(DialError::Kind kind) {
  static const base::KindCategory<DialError::Kind> category("dial", name_of);
  return {static_cast<int>(kind), category};
}

base::Error DialError::to_error() const { return base::Error(message).with_kind(kind); }

}  // namespace p2p
