// The 8004 agent registry: a Solana program that records each agent as a
// Metaplex Core asset carrying the agent's URI. This file builds the
// register transaction; the node neither stores nor logs any of it.
//
//   auto tx = services::registry_8004::build_register_tx(owner, uri, blockhash, mainnet, std::nullopt, std::nullopt);
//   // tx->message_b64: what the owner signs; tx->transaction_b64: slot 0
//   // zeroed for the owner, slot 1 signed by the fresh asset key.
//
// The transaction is legacy with one instruction and the owner (or a separate
// payer) paying the fee. The asset's secret key lives only inside the call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "solana/instruction.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/public_key.hpp"

namespace services::registry_8004 {

// What differs between the two clusters the registry is deployed on.
struct Network {
  std::string_view name;  // "mainnet-beta" or "devnet", also the explorer's cluster
  solana::PublicKey program_id;
  solana::PublicKey default_collection;
  std::string_view indexer_url;  // the registry indexer's GraphQL endpoint
};
const Network& network(bool mainnet);

inline constexpr solana::PublicKey kMplCoreProgram =
    solana::PublicKey::from_literal("CoREENxT6tW1HoK8ypY1SxRMZTcVPm7R94rH4PZNhX7d");
inline constexpr std::string_view kExplorerUrl = "https://explorer.solana.com";
inline constexpr size_t kMaxAgentUriBytes = 250;
// The 8-byte tag the program reads as "register".
inline constexpr std::array<uint8_t, 8> kRegisterTag = {0xd3, 0x7c, 0x43, 0x0f, 0xd3, 0xc2, 0xb2, 0xf0};

struct RegisterTx {
  std::string asset_pubkey;     // base58: the agent's permanent identity in the registry
  std::string transaction_b64;  // the whole transaction, standard base64
  std::string message_b64;      // the message bytes the owner signs
};

// The register instruction for `asset`, owned and (as signer) paid for by `owner`.
base::Result<solana::Instruction> register_instruction(const Network& net, const solana::PublicKey& collection,
                                                       const solana::PublicKey& owner, const solana::PublicKey& asset,
                                                       std::string_view agent_uri);

// Builds with a fresh asset key from the operating system's random source.
// Fails with "agent_uri exceeds 250 bytes" (measured in bytes), and with the
// encoder's message if the transaction cannot be encoded.
base::Result<RegisterTx> build_register_tx(const solana::PublicKey& owner, std::string_view agent_uri,
                                           const solana::Blockhash& recent_blockhash, bool mainnet,
                                           const std::optional<solana::PublicKey>& collection_override,
                                           const std::optional<solana::PublicKey>& payer);

// The same with the asset key given, so that a build can be compared with a
// reference byte for byte. `build_register_tx` is this with a fresh key.
base::Result<RegisterTx> build_register_tx_with_asset(const solana::PublicKey& owner, std::string_view agent_uri,
                                                      const solana::Blockhash& recent_blockhash, bool mainnet,
                                                      const std::optional<solana::PublicKey>& collection_override,
                                                      const std::optional<solana::PublicKey>& payer,
                                                      const solana::Keypair& asset);

// The block-explorer link of a transaction signature on `net`.
std::string explorer_link(const Network& net, std::string_view signature);

}  // namespace services::registry_8004
