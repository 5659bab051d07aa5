// The kinds of error the Solana library raises when a key, address, message
// or transaction cannot be used: what a caller decides on.
//
//   auto key = solana::PublicKey::from_base58(text);
//   if (!key && key.error().kind() == solana::Errc::invalid_key) ...
//
// A kind's short name (`base::kind_name`) is the text the cross-check tool
// prints. The RPC client's failures have their own `RpcErrorKind`.
#pragma once

#include <string_view>
#include <system_error>

namespace solana {

enum class Errc {
  malformed = 1,        // wire bytes that do not decode
  invalid_key,          // not a public key, or a secret key that does not hold together
  invalid_blockhash,    // a blockhash that is not base58 of 32 bytes
  invalid_message,      // a message that cannot be built or signed as asked
  unsupported_version,  // a versioned (v0) message
  not_a_signer,         // a key the message does not ask a signature of
  too_large,            // a transaction above the packet size
  invalid_seeds,        // too many or too long seeds for a program address
  on_curve,             // the derived address lies on the Ed25519 curve
  no_bump,              // no bump seed gives an address off the curve
};

std::string_view name_of(Errc kind);
std::error_code make_error_code(Errc kind);

}  // namespace solana

template <>
struct std::is_error_code_enum<solana::Errc> : std::true_type {};
