// Config: everything the node is told, from its command line and environment.
//
// There is no configuration file. Each of the 44 options takes its value from
// exactly one source: the command line if it occurs there, else its
// "PELLUM_" environment variable (37 options have one), else its default.
// Parsed once at start-up; read-only afterwards.
//
//   config::Config cfg = config::Config::parse(argc, argv);   // exits on --help or a usage error
//   for (const auto& addr : cfg.all_bootstrap_peers()) ...
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "p2p/multiaddr.hpp"

namespace config {

// Environment variables, read once when parsing starts.
using Environment = std::map<std::string, std::string, std::less<>>;
Environment process_environment();

struct Config {
  // Every field starts at its type's default (or the value given here), so that
  // a test can name only the fields it sets: `Config{.api_secret = "s"}`.
  p2p::Multiaddr listen_addr{};
  std::vector<p2p::Multiaddr> bootstrap{};
  bool no_default_bootstrap = false;
  std::string rpc_url{};
  std::string agent_name{};
  std::filesystem::path keypair_path{};
  std::filesystem::path log_dir{};
  // Bounds of the day's envelope log in bytes: the whole, and the share of
  // one sender, of one forwarding peer and of one address on an empty day
  // (each at least 1 once parsed).
  uint64_t log_day_max = 0;
  uint64_t log_sender_share = 0;
  uint64_t log_peer_share = 0;
  uint64_t log_address_share = 0;
  // Free bytes of the log's file system the log never writes into (0: the
  // free space is not checked).
  uint64_t log_free_floor = 0;
  std::string kora_url{};
  std::optional<std::string> api_addr{};
  std::optional<std::string> api_secret{};  // an empty secret is stored as absent
  std::vector<std::string> api_read_keys{};  // empty pieces are dropped
  std::vector<std::string> api_cors_origins{};
  std::optional<std::string> usdc_mint{};
  std::optional<std::string> aggregator_url{};
  std::optional<std::string> aggregator_secret{};
  bool relay_server = false;
  std::optional<p2p::Multiaddr> relay_addr{};
  uint32_t max_inbound_per_ip = 0;  // at least 1 once parsed
  std::optional<std::string> fcm_token{};
  bool hosting = false;
  uint32_t hosting_fee_bps = 0;
  std::optional<std::string> public_api_addr{};
  std::optional<std::string> public_api_url{};
  std::optional<std::string> node_region{};
  std::optional<std::string> geo_country{};
  std::optional<std::string> geo_city{};
  std::string registry_8004_url{};
  bool registry_8004_disabled = false;
  uint8_t registry_8004_min_tier = 0;
  std::optional<std::string> registry_8004_collection{};
  std::vector<std::string> exempt_agents{};
  std::string trade_rpc_url{};
  std::optional<std::string> jupiter_api_url{};
  std::optional<std::string> jupiter_api_key{};
  std::optional<std::string> app_webhook_url{};
  std::optional<std::string> app_webhook_secret{};
  std::vector<std::string> app_webhook_types{};  // empty pieces are dropped: no pieces, no filter
  std::optional<std::filesystem::path> skill_workspace{};
  std::optional<std::filesystem::path> task_log_path{};
  bool mpp_enabled = false;
  double mpp_fee_usdc = 1.0;
  std::optional<std::string> mpp_recipient{};
  std::optional<std::string> filedelivery_0g_gateway{};
  std::optional<std::string> filedelivery_0g_indexer{};

  // Parses the process's arguments and environment. Prints the help and exits
  // 0 on -h/--help; prints a usage error and exits 2 on bad input.
  static Config parse(int argc, const char* const* argv);
  // The same without touching the process: `args` excludes the program name.
  struct Exit {
    int status;        // 0 for help, 2 for a usage error
    std::string text;  // for standard output (help) or standard error (usage error)
  };
  static std::variant<Config, Exit> parse_from(std::string_view program, std::span<const std::string> args,
                                               const Environment& env);
  // The configuration with no arguments and an empty environment.
  static Config defaults();

  // `bootstrap`, then the built-in bootstrap peers unless switched off.
  std::vector<p2p::Multiaddr> all_bootstrap_peers() const;
  // `usdc_mint` as a 32-byte Solana public key; absent when not set.
  base::Result<std::optional<std::array<uint8_t, 32>>> usdc_mint_pubkey() const;
  // `mpp_fee_usdc` in micro-USDC: truncated, negative and NaN give 0,
  // saturated at the top of the 64-bit range.
  uint64_t mpp_fee_micro_usdc() const;
  // "none" in any letter case turns the Kora paymaster off.
  bool kora_enabled() const;

  // Drops the values that count as unset: an empty master secret, empty read
  // keys and empty message types. parse_from ends with it; a configuration
  // built field by field gets it from the node and the API state, so that no
  // empty text ever becomes a token someone could present.
  void drop_unset_values();
  // Whether drop_unset_values() would change anything.
  bool has_unset_values() const;
};

// The built-in bootstrap addresses, in their fixed order.
std::span<const std::string_view> default_bootstrap_addrs();
// all_bootstrap_peers() over a given list of built-in addresses (for tests).
std::vector<p2p::Multiaddr> bootstrap_peers(const Config& config, std::span<const std::string_view> builtin);

// The help texts. `full` is --help, otherwise -h.
std::string help_text(std::string_view program, bool full, const Environment& env);
// The option table in Markdown, as the README shows it.
std::string options_markdown();

}  // namespace config
