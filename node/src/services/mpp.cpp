#include "services/mpp.hpp"

#include "services/token_account.hpp"
#include "solana/keypair.hpp"

namespace services::mpp {

MppGateConfig gate_config(const solana::PublicKey& recipient_wallet, std::uint64_t fee_micro,
                          std::string_view rpc_url) {
  const solana::PublicKey& mint = usdc_mint(rpc_url.find("devnet") == std::string_view::npos);
  return MppGateConfig{derive_ata(recipient_wallet, mint), fee_micro, mint};
}

MppChallenge generate_challenge(const MppGateConfig& config, std::uint64_t now) {
  // Only the public half is kept; the secret is wiped with the key pair.
  const solana::PublicKey reference = solana::Keypair::generate().public_key();
  return MppChallenge{config.recipient.to_base58(), config.mint.to_base58(), reference.to_base58(), config.amount,
                      now + kChallengeLifetimeSecs};
}

}  // namespace services::mpp
