/*
 * Turns error kinds into text names and into std::error_code values whose category is built on the
 * same name function.
 */
#include "solana/error.hpp"

#include "base/error.hpp"

namespace solana {

std::string_view name_of(Errc kind) {
  switch (kind) {
    case Errc::malformed:
      return "malformed";
    case Errc::invalid_key:
      return "invalid_key";
    case Errc::invalid_blockhash:
      return "invalid_blockhash";
    case Errc::invalid_message:
      return "invalid_message";
    case Errc::unsupported_version:
      return "unsupported_version";
    case Errc::not_a_signer:
      return "not_a_signer";
    case Errc::too_large:
      return "too_large";
    case Errc::invalid_seeds:
      return "invalid_seeds";
    case Errc::on_curve:
      return "on_curve";
    case Errc::no_bump:
      return "no_bump";
  }
  // Reached by a value that matches no case above.
  return "unknown";
}

std::error_code make_error_code(Errc kind) {
  // Error categories compare by address, so one static object has to serve all codes made here.
  static const base::KindCategory<Errc> category("solana", name_of);
  return {static_cast<int>(kind), category};
}

}  // namespace solana
