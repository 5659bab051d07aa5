/*
 * Builds the transaction that registers an agent on the chosen cluster. It derives the program's
 * accounts from seeds, packs them with the URI into one instruction, compiles that into a message,
 * signs with the asset key and returns the transaction and its message in base64. The owner's
 * signature, and that of a separate payer, are not made here, so the network would not accept the
 * result until they are added. The first step that fails ends the build with its error.
 */
#include "services/registry_8004.hpp"

#include <fmt/format.h>

#include <array>

#include "base/base64.hpp"
#include "solana/program_address.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"

namespace services::registry_8004 {
namespace {

using solana::AccountMeta;
using solana::PublicKey;

const Network kMainnet{
    "mainnet-beta",
    PublicKey::from_literal("8oo4dC4JvBLwy5tGgiH3WwK4B9PWxL9Z4XjA2jzkQMbQ"),
    PublicKey::from_literal("DbjsWo7iUs7QZyJxLgNyVxvAAjQZCXroJHoGok8h8Umg"),
    "https://mainnet.indexer.registry8004.pellum.network/v2/graphql",
};
const Network kDevnet{
    "devnet",
    PublicKey::from_literal("8oo4J9tBB3Hna1jRQ3rWvJjojqM5DYTDJo5cejUuJy3C"),
    PublicKey::from_literal("6CTyGPcn8dMwKEqgtvx2XCpkGUd7uqCVK6937RSM5bhA"),
    "https://devnet.indexer.registry8004.pellum.network/v2/graphql",
};

// Derives an address from the seeds and the program id, so the same seeds give different addresses
// on the two clusters. The seeds are views, and the bytes behind them must outlive the call.
base::Result<PublicKey> pda(std::initializer_list<base::ByteView> seeds, const PublicKey& program) {
  auto found = solana::find_program_address(std::span(seeds.begin(), seeds.size()), program);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->address;
}

}  // namespace

// Both networks are static objects, so the reference stays good for the life of the process.
const Network& network(bool mainnet) { return mainnet ? kMainnet : kDevnet; }

base::Result<solana::Instruction> register_instruction(const Network& net, const PublicKey& collection,
                                                       const PublicKey& owner, const PublicKey& asset,
                                                       std::string_view agent_uri) {
  // Tested here as well, since a build with a given asset key arrives without the earlier test. It
  // also keeps the length well within the 32-bit count written below.
  if (agent_uri.size() > kMaxAgentUriBytes) return base::fail("agent_uri exceeds 250 bytes");
  // This address depends on the program alone, the next one also on the collection and the third
  // on the asset, so each new asset key leads to a new agent account.
  auto root_config = pda({base::as_bytes("root_config")}, net.program_id);
  if (!root_config) return std::unexpected(std::move(root_config.error()));
  auto registry_config = pda({base::as_bytes("registry_config"), collection.view()}, net.program_id);
  if (!registry_config) return std::unexpected(std::move(registry_config.error()));
  auto agent = pda({base::as_bytes("agent"), asset.view()}, net.program_id);
  if (!agent) return std::unexpected(std::move(agent.error()));

  // A Solana program receives its accounts as an ordered list, so this order is part of the call
  // and must not change. The second argument marks a signer: the asset and the owner both have to
  // sign.
  solana::Instruction ix{net.program_id,
                         {
                             AccountMeta::readonly(*root_config, false),
                             AccountMeta::readonly(*registry_config, false),
                             AccountMeta::writable(*agent, false),
                             AccountMeta::writable(asset, true),
                             AccountMeta::writable(collection, false),
                             AccountMeta::writable(owner, true),
                             AccountMeta::readonly(solana::kSystemProgram, false),
                             AccountMeta::readonly(kMplCoreProgram, false),
                         },
                         {kRegisterTag.begin(), kRegisterTag.end()}};
  // The URI as the program's string: a 32-bit little-endian byte count, then the bytes.
  auto n = static_cast<uint32_t>(agent_uri.size());
  // A URI of 250 bytes gives fa 00 00 00. With the 8-byte tag before it, the longest instruction
  // data is 8 + 4 + 250 = 262 bytes.
  for (int i = 0; i < 4; ++i) ix.data.push_back(static_cast<uint8_t>(n >> (8 * i)));
  ix.data.insert(ix.data.end(), agent_uri.begin(), agent_uri.end());
  return ix;
}

base::Result<RegisterTx> build_register_tx(const PublicKey& owner, std::string_view agent_uri,
                                           const solana::Blockhash& recent_blockhash, bool mainnet,
                                           const std::optional<PublicKey>& collection_override,
                                           const std::optional<PublicKey>& payer) {
  // Tested first, so that nothing is generated or signed for a URI refused anyway.
  if (agent_uri.size() > kMaxAgentUriBytes) return base::fail("agent_uri exceeds 250 bytes");
  return build_register_tx_with_asset(owner, agent_uri, recent_blockhash, mainnet, collection_override, payer,
                                      solana::Keypair::generate());
}

base::Result<RegisterTx> build_register_tx_with_asset(const PublicKey& owner, std::string_view agent_uri,
                                                      const solana::Blockhash& recent_blockhash, bool mainnet,
                                                      const std::optional<PublicKey>& collection_override,
                                                      const std::optional<PublicKey>& payer,
                                                      const solana::Keypair& asset) {
  const Network& net = network(mainnet);
  // `value_or` returns a temporary, which the const reference keeps alive to the end of the
  // function.
  const PublicKey& collection = collection_override.value_or(net.default_collection);
  auto ix = register_instruction(net, collection, owner, asset.public_key(), agent_uri);
  if (!ix) return std::unexpected(std::move(ix.error()));
  // Without a payer the owner pays the fee and signs once for both roles. With one, the payer's
  // signature is needed besides those of the owner and the asset.
  auto message = solana::Message::compile(payer.value_or(owner), std::span(&*ix, 1), recent_blockhash);
  if (!message) return std::unexpected(std::move(message.error()));
  auto tx = solana::Transaction::from_message(std::move(*message));
  // The asset always signs: it is a signer account of the instruction.
  if (auto signed_ = tx.sign(asset); !signed_) return std::unexpected(std::move(signed_.error()));
  auto wire = tx.encode();
  if (!wire) return std::unexpected(std::move(wire.error()));
  // Encoded from `tx.message`, since the local message was moved into the transaction. These are
  // the same bytes the asset signed, so the owner's signature over them fits the transaction.
  auto message_bytes = tx.message.encode();
  if (!message_bytes) return std::unexpected(std::move(message_bytes.error()));
  return RegisterTx{asset.public_key().to_base58(), base::base64::encode(*wire), base::base64::encode(*message_bytes)};
}

// The cluster is named in the query because a signature alone does not tell the explorer which
// cluster to search.
std::string explorer_link(const Network& net, std::string_view signature) {
  return fmt::format("{}/tx/{}?cluster={}", kExplorerUrl, signature, net.name);
}

}  // namespace services::registry_8004
