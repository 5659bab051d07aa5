/*
 * Connects the Errc enumeration to std::error_code: one function maps a kind to its text, and the
 * other pairs the kind's integer value with a category built on that mapping.
 */
#include "p2p/error.hpp"

#include "base/error.hpp"

namespace p2p {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added without a name. The returned views refer to string literals and stay valid for the
// whole program.
std::string_view name_of(Errc kind) {
  switch (kind) {
    case Errc::closed:
      return "closed";
    case Errc::reset:
      return "reset";
    case Errc::io:
      return "io";
    case Errc::limit:
      return "limit";
    case Errc::timeout:
      return "timeout";
    case Errc::aborted:
      return "aborted";
    case Errc::unsupported:
      return "unsupported";
    case Errc::unsupported_protocol:
      return "unsupported_protocol";
    case Errc::protocol:
      return "protocol";
    case Errc::handshake:
      return "handshake";
    case Errc::alpn:
      return "alpn";
    case Errc::certificate:
      return "certificate";
    case Errc::peer_mismatch:
      return "peer_mismatch";
    case Errc::peer_id_mismatch:
      return "peer_id_mismatch";
    case Errc::invalid_signature:
      return "invalid_signature";
    case Errc::wrong_payload_type:
      return "wrong_payload_type";
    case Errc::malformed:
      return "malformed";
    case Errc::truncated:
      return "truncated";
    case Errc::too_large:
      return "too_large";
    case Errc::overlong:
      return "overlong";
    case Errc::invalid:
      return "invalid";
    case Errc::bad_message:
      return "bad_message";
    case Errc::bad_request:
      return "bad_request";
    case Errc::bad_response:
      return "bad_response";
    case Errc::too_many_peers:
      return "too_many_peers";
    case Errc::invalid_name:
      return "invalid_name";
    case Errc::not_found:
      return "not_found";
    case Errc::server_failure:
      return "server_failure";
    case Errc::busy:
      return "busy";
    case Errc::store_full:
      return "store_full";
    case Errc::no_peers:
      return "no_peers";
    case Errc::dial:
      return "dial";
    case Errc::refused:
      return "refused";
    case Errc::relay_unreachable:
      return "relay_unreachable";
    case Errc::data_limit:
      return "data_limit";
    case Errc::duration_limit:
      return "duration_limit";
    case Errc::dial_error:
      return "dial_error";
    case Errc::no_server:
      return "no_server";
    case Errc::no_addresses:
      return "no_addresses";
    case Errc::cancelled:
      return "cancelled";
  }
  return "unknown";
}

std::error_code make_error_code(Errc kind) {
  // Error codes hold a pointer to their category and compare it by address, so a single instance
  // must outlive them. The local static is built once, on the first call, even with several
  // threads.
  static const base::KindCategory<Errc> category("p2p", name_of);
  // A std::error_code with value 0 tests as no error, so a kind must be non-zero to read as a
  // failure.
  return {static_cast<int>(kind), category};
}

}  // namespace p2p
