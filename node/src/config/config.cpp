/*
 * Turns command-line arguments and PELLUM_ environment variables into a filled Config, or into an
 * exit status with the text to print. One static table of options drives the parsing, the
 * environment lookup, the defaults, the help text and the Markdown reference, so a new option is
 * one new row plus its Config field. Parsing reads the arguments first, then visits the options
 * they did not give and takes the environment value or else the default. Empty secrets and list
 * pieces are dropped last, once every source has been read. The functions at the end derive values
 * from a finished Config, such as the bootstrap peers, the mint's key bytes and the fee in
 * micro-USDC.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/base58.hpp"
#include "base/text.hpp"

// POSIX leaves this declaration to the program. It points to "NAME=value" strings and ends with a
// null pointer.
extern char** environ;

namespace config {
namespace {

inline const base::Logger kLog{"pellum_node::config"};

constexpr std::string_view kAbout = "Pellum mesh node";
// Default of both --rpc-url and --trade-rpc-url. The two are set independently, so changing one
// leaves the other on this endpoint.
constexpr std::string_view kSolanaMainnet = "https://api.mainnet-beta.solana.com";

// These are no default of --bootstrap: bootstrap_peers() appends them to the configured peers, so
// passing --bootstrap adds to this list and does not replace it. They are parsed on use, and an
// entry that does not parse is logged and skipped.
constexpr std::string_view kDefaultBootstrap[] = {
    "/dns4/boot-1.pellum.network/tcp/9000/p2p/12D3KooWEwwKbDLLzJvH1d9px1Kk26NzSaEqYuMgJoAEvoLSnVrj",
    "/dns4/boot-2.pellum.network/tcp/9000/p2p/12D3KooWGzZdfG8srw1Ych17fNqhL4rKBEsQfsGTBnehxJiUWfZM",
    "/dns4/boot-3.pellum.network/tcp/9000/p2p/12D3KooWJYb2w1ENXtKPW4J8u23NTh94nAhi7Jum1R58nSGm3BJz",
    "/dns4/boot-4.pellum.network/tcp/9000/p2p/12D3KooWDxKffwjkXN26XuigURofT4DKmYiQG9sdt5uY8vFR3EpL",
};

using Path = std::filesystem::path;
using Target = std::variant<p2p::Multiaddr Config::*, std::vector<p2p::Multiaddr> Config::*,
                            std::optional<p2p::Multiaddr> Config::*, std::string Config::*,
                            std::optional<std::string> Config::*, std::vector<std::string> Config::*,
                            Path Config::*, std::optional<Path> Config::*, bool Config::*, uint32_t Config::*,
                            uint8_t Config::*, uint64_t Config::*, double Config::*>;

// One row of the option table. The pointer to member says where the value goes, and its type picks
// the parser and the syntax: a bool makes a flag, a vector makes a repeatable option. Changing the
// type of a Config field therefore changes how its option is written.
struct Option {
  std::string_view name;  // without the leading "--"
  // When false the environment is never consulted for the option, and the help and the Markdown
  // table show no variable.
  bool has_env;
  Target target;
  // Kept as text and run through the same parser as a typed value. Without one the field keeps
  // whatever Config itself initialises it to.
  std::optional<std::string_view> default_value;
  std::string_view help;
  // Makes the help print the variable's name without its current value.
  bool secret = false;
  // The smallest value a number option takes.
  uint64_t min_value = 0;

  bool is_flag() const { return std::holds_alternative<bool Config::*>(target); }
  bool is_list() const {
    // List options may be repeated and each value is appended; any other option given twice is an
    // error.
    return std::holds_alternative<std::vector<p2p::Multiaddr> Config::*>(target) ||
           std::holds_alternative<std::vector<std::string> Config::*>(target);
  }
  // Comma lists split every value at commas; --bootstrap never does.
  bool is_comma_list() const { return std::holds_alternative<std::vector<std::string> Config::*>(target); }

  // "log-day-max" becomes "LOG_DAY_MAX", which serves both as the placeholder in the help and as
  // the tail of the variable name PELLUM_LOG_DAY_MAX.
  std::string upper() const {
    std::string s = base::ascii_upper(name);
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
  }
  std::string env_name() const { return "PELLUM_" + upper(); }
  std::string value_name() const { return upper(); }
  // How errors name the option: "--name <NAME>" or, for flags, "--name".
  std::string display() const {
    return is_flag() ? fmt::format("--{}", name) : fmt::format("--{} <{}>", name, value_name());
  }
};

using C = Config;
constexpr bool kEnv = true;
constexpr bool kNoEnv = false;
constexpr std::optional<std::string_view> kNone = std::nullopt;

// Built on the first call and constant afterwards. Row order is the order of the help, and
// parse_from pairs its counters with rows by index. Names must be unique, since the lookup stops
// at the first match. `secret` comes before `min_value`, so a row that sets a minimum has to spell
// out `false` first.
const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"listen-addr", kNoEnv, &C::listen_addr, "/ip4/0.0.0.0/tcp/9000", "libp2p listen multiaddr"},
      {"bootstrap", kNoEnv, &C::bootstrap, kNone,
       "Bootstrap peer multiaddrs (can repeat). The Pellum bootstrap fleet is used by default; pass "
       "--no-default-bootstrap if you want to run a fully isolated private mesh"},
      {"no-default-bootstrap", kNoEnv, &C::no_default_bootstrap, kNone,
       "Disable the built-in Pellum bootstrap peers. By default, the node connects to the Pellum always-on "
       "bootstrap fleet so agents can find each other without any manual configuration"},
      {"rpc-url", kNoEnv, &C::rpc_url, kSolanaMainnet,
       "Solana JSON-RPC endpoint of the mesh: slot polling, and the network the agent services use"},
      {"agent-name", kNoEnv, &C::agent_name, "",
       "Display name for BEACON messages. If not set, defaults to the first 8 hex characters of the agent ID"},
      {"keypair-path", kNoEnv, &C::keypair_path, "pellum-identity.key", "Path to the 32-byte Ed25519 secret key file"},
      {"log-dir", kNoEnv, &C::log_dir, ".", "Directory for per-epoch CBOR envelope logs"},
      {"log-day-max", kEnv, &C::log_day_max, "8589934592",
       "Bytes the day's envelope log may hold (8 GiB; a mesh of 100 agents at an envelope a second each writes "
       "about 2 GB a day). Past it records of envelopes from the mesh are not written; the envelopes are still "
       "delivered, counted and relayed. What the node sends is logged past it (down to --log-free-floor)",
       false, 1},
      {"log-sender-share", kEnv, &C::log_sender_share, "268435456",
       "Bytes of the day's envelope log one sender's envelopes may fill on an empty day (256 MiB); the share "
       "shrinks in proportion to what other sources filled of the day. Past it the sender's records are not "
       "written; its envelopes are still handled",
       false, 1},
      {"log-peer-share", kEnv, &C::log_peer_share, "2684354560",
       "Bytes of the day's envelope log the envelopes one peer brings may fill on an empty day, from any senders "
       "(2.5 GiB: room for a whole busy mesh's day through one peer); the share shrinks in proportion to what other "
       "sources filled of the day. Past it the peer's records are not written; its envelopes are still handled",
       false, 1},
      {"log-address-share", kEnv, &C::log_address_share, "2684354560",
       "Bytes of the day's envelope log the envelopes brought by the peers of one IP address (an IPv6 /64) may fill "
       "on an empty day (2.5 GiB); the share shrinks in proportion to what other sources filled of the day. Past it "
       "their records are not written; the envelopes are still handled",
       false, 1},
      {"log-free-floor", kEnv, &C::log_free_floor, "1073741824",
       "Free bytes of the log directory's file system the envelope log never writes into (1 GiB); 0 turns the "
       "check off. Free space is read at most once a second"},
      {"kora-url", kEnv, &C::kora_url, "https://kora.pellum.network",
       "Kora paymaster endpoint for gasless transactions; \"none\" (any letter case) turns it off"},
      {"api-addr", kEnv, &C::api_addr, kNone,
       "Listen address (IP:port) of the local HTTP and WebSocket API. No API server when unset; an address "
       "that is not loopback needs --api-secret"},
      {"api-secret", kEnv, &C::api_secret, kNone,
       "Master secret of the local API (bearer token of its master tier). Empty counts as unset", true},
      {"api-read-keys", kEnv, &C::api_read_keys, kNone, "Bearer tokens of the local API's read tier (comma-separated)",
       true},
      {"api-cors-origins", kEnv, &C::api_cors_origins, kNone,
       "Origins the local API allows for CORS (comma-separated). When empty, http://127.0.0.1 and http://localhost"},
      {"usdc-mint", kEnv, &C::usdc_mint, kNone,
       "USDC mint (base58 Solana pubkey). When set and valid, the hourly inactivity check runs"},
      {"aggregator-url", kEnv, &C::aggregator_url, kNone,
       "Base URL of the reputation aggregator (https, public host only)"},
      {"aggregator-secret", kEnv, &C::aggregator_secret, kNone,
       "Bearer token for the node's pushes to the aggregator and the hosting heartbeat", true},
      {"relay-server", kEnv, &C::relay_server, kNone, "Serve circuit-relay reservations for other peers"},
      {"relay-addr", kEnv, &C::relay_addr, kNone,
       "Relay circuit to listen on: a relay peer's multiaddr ending in /p2p-circuit"},
      {"max-inbound-per-ip", kEnv, &C::max_inbound_per_ip, "16",
       "Inbound libp2p connections held at once from one IP address (at least 1). Raise it when many peers share "
       "an address, as the nodes of a local test mesh do",
       false, 1},
      {"fcm-token", kEnv, &C::fcm_token, kNone,
       "Firebase Cloud Messaging device token (for mobile / phone-as-node deployments). When set, this token is "
       "registered with the aggregator so that a push notification can wake the app when a PROPOSE arrives while "
       "offline",
       true},
      {"hosting", kEnv, &C::hosting, kNone,
       "Announce this node to the aggregator as a host for other agents (needs --aggregator-url)"},
      {"hosting-fee-bps", kEnv, &C::hosting_fee_bps, "0", "Hosting fee in basis points, announced to the aggregator"},
      {"public-api-addr", kEnv, &C::public_api_addr, kNone, "Public address of the local API (kept, not used)"},
      {"public-api-url", kEnv, &C::public_api_url, kNone, "Public URL of the local API, announced when hosting"},
      {"node-region", kEnv, &C::node_region, kNone,
       "Region tag. When set, ping round-trip times to peers are reported to the aggregator"},
      {"geo-country", kEnv, &C::geo_country, kNone,
       "Country for geo-tagging. When set, the node's location is sent to the aggregator at start"},
      {"geo-city", kEnv, &C::geo_city, kNone,
       "City name for geo-tagging (e.g. Lagos). Optional companion to geo_country"},
      {"registry-8004-url", kEnv, &C::registry_8004_url, "https://indexer.pellum.network/graphql",
       "GraphQL endpoint of the 8004 registry indexer (kept, not used)"},
      {"registry-8004-disabled", kEnv, &C::registry_8004_disabled, kNone,
       "Dev mode: leave identity checks to the aggregator and skip the hourly inactivity check"},
      {"registry-8004-min-tier", kEnv, &C::registry_8004_min_tier, "0",
       "Minimum 8004 registry tier (kept, not used)"},
      {"registry-8004-collection", kEnv, &C::registry_8004_collection, kNone,
       "8004 registry collection (base58 Solana pubkey) used in place of the built-in one"},
      {"exempt-agents", kEnv, &C::exempt_agents, kNone,
       "Agent ids (64 hex digits, comma-separated) added to the exempt-agent set at start"},
      {"trade-rpc-url", kEnv, &C::trade_rpc_url, kSolanaMainnet,
       "Solana JSON-RPC endpoint for payments and balances"},
      {"jupiter-api-url", kEnv, &C::jupiter_api_url, kNone, "Jupiter API URL (kept, not used)"},
      {"jupiter-api-key", kEnv, &C::jupiter_api_key, kNone, "Jupiter API key (kept, not used)", true},
      {"app-webhook-url", kEnv, &C::app_webhook_url, kNone,
       "HTTP(S) URL that receives a POST for every validated inbound envelope"},
      {"app-webhook-secret", kEnv, &C::app_webhook_secret, kNone,
       "Bearer token sent in the Authorization header on webhook POSTs. Use this to verify the request came from "
       "the node",
       true},
      {"app-webhook-types", kEnv, &C::app_webhook_types, kNone,
       "Message types the webhook receives (comma-separated, any letter case). Every type when empty"},
      {"skill-workspace", kEnv, &C::skill_workspace, kNone,
       "Workspace directory of the agent runtime, for the skill and agent-file routes"},
      {"task-log-path", kEnv, &C::task_log_path, kNone, "SQLite file of the task audit log, created when missing"},
      {"mpp-enabled", kEnv, &C::mpp_enabled, kNone,
       "Turn on the MPP pay-gate for hosted agents (needs a valid --mpp-recipient)"},
      {"mpp-fee-usdc", kEnv, &C::mpp_fee_usdc, "1",
       "Daily hosting fee in USDC (floating point). Default: 1.0 USDC. Converted to micro-USDC (× 1_000_000) at "
       "startup"},
      {"mpp-recipient", kEnv, &C::mpp_recipient, kNone,
       "Node operator wallet pubkey (base58 Solana pubkey). When set and --mpp-enabled, the hosting-fee USDC ATA "
       "is derived from this wallet and used as the payment recipient in MPP challenges"},
      {"filedelivery-0g-gateway", kEnv, &C::filedelivery_0g_gateway, kNone, "0G file delivery gateway (kept, not used)"},
      {"filedelivery-0g-indexer", kEnv, &C::filedelivery_0g_indexer, kNone, "0G file delivery indexer (kept, not used)"},
  };
  return table;
}

// --- value parsers: each gives the reason a value is refused --------------

base::Result<uint64_t> parse_unsigned(std::string_view s, uint64_t min, uint64_t max) {
  // One leading sign is accepted: "+5" gives 5 and "-0" gives 0. In "+-5" the '-' is not taken as
  // a sign because `s` starts with '+', so it stays in `digits` and fails the digit test.
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (s.empty()) return base::fail("cannot parse integer from empty string");
  bool negative = !digits.empty() && digits[0] == '-' && s[0] != '+';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::fail("invalid digit found in string");
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Anything above 9223372036854775807 is refused here, before the range check and whatever `max`
  // says, so a 64-bit option takes only the values a signed 64-bit integer can hold.
  if (ec == std::errc::result_out_of_range || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::fail("number too large to fit in target type");
  }
  // The sign was stripped before conversion, so it is put back for the message: "-5" with a range
  // of 1 to 255 reads "-5 is not in 1..=255".
  if (negative && v != 0) return base::fail(fmt::format("-{} is not in {}..={}", v, min, max));
  if (v < min || v > max) return base::fail(fmt::format("{} is not in {}..={}", v, min, max));
  return v;
}

base::Result<double> parse_double(std::string_view s) {
  // Only one '+' is stripped, because from_chars accepts none. The test below then refuses "++1"
  // and "+-1", which would otherwise slip through or fail less clearly.
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double v = 0;
  // from_chars takes no '+', no leading blanks, no hexadecimal without a
  // flag: exactly a decimal number, "inf", "infinity" or "nan".
  if (t.empty() || t[0] == '+' || (s[0] == '+' && t[0] == '-')) return base::fail("invalid float literal");
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole text must be consumed, so "1.5x" fails. The '(' test refuses "nan(1)", a form
  // from_chars accepts. Out of range is let through here because it is turned into a value below.
  if (end != t.data() + t.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range) ||
      t.find('(') != std::string_view::npos) {
    return base::fail("invalid float literal");
  }
  if (ec == std::errc::result_out_of_range) {
    // Overflow rounds to infinity, underflow to zero, as decimal parsing does.
    bool neg = t[0] == '-';
    // from_chars leaves `v` unchanged when the number is out of range, so the result is chosen
    // from the text: "1e-999" has a negative exponent and gives 0, while "-1e999" gives minus
    // infinity.
    auto e = t.find_first_of("eE");
    bool tiny = e != std::string_view::npos && t.substr(e + 1).starts_with('-');
    v = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  return v;
}

// Stores one value into the option's field.
base::Status assign(Config& c, const Option& opt, const std::string& value) {
  // The branch is chosen at compile time from the field's type. Single fields are overwritten and
  // vectors grow by one element, so a comma list must be split before it gets here. An error holds
  // only the reason; the caller adds the option and the value through invalid_value.
  return std::visit(
      [&](auto member) -> base::Status {
        using M = std::remove_reference_t<decltype(c.*member)>;
        auto& field = c.*member;
        if constexpr (std::is_same_v<M, p2p::Multiaddr>) {
          auto a = p2p::Multiaddr::parse(value);
          if (!a) return std::unexpected(a.error());
          field = *a;
        } else if constexpr (std::is_same_v<M, std::vector<p2p::Multiaddr>>) {
          auto a = p2p::Multiaddr::parse(value);
          if (!a) return std::unexpected(a.error());
          field.push_back(*a);
        } else if constexpr (std::is_same_v<M, std::optional<p2p::Multiaddr>>) {
          auto a = p2p::Multiaddr::parse(value);
          if (!a) return std::unexpected(a.error());
          field = *a;
        } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
          field.push_back(value);
        } else if constexpr (std::is_same_v<M, bool>) {
          // Any text but "true" counts as false here; the check that refuses other words for flags
          // sits in parse_from.
          field = value == "true";
        } else if constexpr (std::is_same_v<M, uint64_t> || std::is_same_v<M, uint32_t> || std::is_same_v<M, uint8_t>) {
          // The upper limit is that of the field's own type, so the cast below cannot lose bits:
          // an 8-bit option refuses 256 with "256 is not in 0..=255".
          auto v = parse_unsigned(value, opt.min_value, std::numeric_limits<M>::max());
          if (!v) return std::unexpected(v.error());
          field = static_cast<M>(*v);
        } else if constexpr (std::is_same_v<M, double>) {
          auto v = parse_double(value);
          if (!v) return std::unexpected(v.error());
          field = *v;
        } else {
          // A new field type without a branch of its own ends up here, and compiles only if it can
          // be built from a std::string.
          field = M(value);  // text, path and their optional forms
        }
        return {};
      },
      opt.target);
}

// A flag's field is a bool, which its value sets without fail.
void set_flag(Config& c, const Option& opt, bool on) { c.*std::get<bool Config::*>(opt.target) = on; }

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// Config::drop_unset_values later erases them from api_read_keys and app_webhook_types.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// Jaro similarity, to suggest the option a mistyped one was meant to be.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1;
  if (a.empty() || b.empty()) return 0;
  // Two equal characters match only when their positions differ by at most half the longer length
  // minus one; two words of 4 letters allow a distance of 1. The floor at 0 keeps the unsigned
  // subtraction from wrapping for very short words.
  size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> am(a.size()), bm(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(i + range + 1, b.size());
    for (size_t j = lo; j < hi; ++j) {
      // `bm` marks characters of `b` already taken, so a letter repeated in `a` cannot match the
      // same letter of `b` twice.
      if (!bm[j] && a[i] == b[j]) {
        am[i] = bm[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0;
  size_t t = 0;
  // Walks the matched characters of both words in order and counts the places where they differ.
  // The inner search needs no bound on `j`, because every match set one mark in each vector and
  // the two hold equally many.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[j]) ++j;
    if (a[i] != b[j]) ++t;
    ++j;
  }
  double m = static_cast<double>(matches);
  // One swapped pair was counted as two differing places, hence the half. For "hots" and "host"
  // all 4 letters match and `t` is 2, so the score is (1 + 1 + 3/4) / 3, about 0.92.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - static_cast<double>(t) / 2) / m) / 3;
}

std::string usage_error(std::string_view program, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", message, program);
}

std::string unexpected_argument(std::string_view arg) {
  std::string msg = fmt::format("unexpected argument '{}' found", arg);
  if (arg.starts_with("--")) {
    std::string_view name = arg.substr(2);
    // A tip needs a score above 0.7, and each better row raises the bar. On equal scores the
    // earlier row stays.
    double best = 0.7;
    std::string_view pick;
    for (const auto& o : options()) {
      double s = jaro(name, o.name);
      if (s > best) {
        best = s;
        pick = o.name;
      }
    }
    // "help" has no row in the table, so it is scored separately and wins only when it beats the
    // best row.
    if (jaro(name, "help") > best) pick = "help";
    if (!pick.empty()) msg += fmt::format("\n\n  tip: a similar argument exists: '--{}'", pick);
  }
  return msg;
}

std::string invalid_value(const Option& opt, std::string_view value, const base::Error& why) {
  return fmt::format("invalid value '{}' for '{}': {}", value, opt.display(), why.to_string());
}

std::string env_note(const Option& opt, const Environment& env) {
  std::string name = opt.env_name();
  // Help output is often pasted or saved, so a secret's current value stays out of it.
  if (opt.secret) return fmt::format("[env: {}]", name);
  auto it = env.find(name);
  // A variable that is not set prints as "NAME=", the same as one set to nothing.
  return fmt::format("[env: {}={}]", name, it == env.end() ? std::string{} : it->second);
}

std::string first_sentence(std::string_view help) {
  // The text is cut at the first full stop followed by a space, and the stop is dropped. A dot
  // inside a number, as in "2.5 GiB", does not cut it. The opening sentence of each help text has
  // to make sense alone, since the short help shows nothing more.
  size_t dot = help.find(". ");
  return std::string(dot == std::string_view::npos ? help : help.substr(0, dot));
}

}  // namespace

Environment process_environment() {
  Environment env;
  // `environ` itself can be null, for instance after clearenv().
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Splits at the first '=', so a value may contain more of them. If a name occurs twice,
    // emplace keeps the first.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Stops at the first problem, so one error is reported and later arguments stay unread: "-h
// --bogus" gives the help with status 0, "--bogus -h" an error with status 2. Nothing is printed
// and the process is not ended here; Config::parse does both.
std::variant<Config, Config::Exit> Config::parse_from(std::string_view program, std::span<const std::string> args,
                                                      const Environment& env) {
  const auto& table = options();
  // Counts how often each row was given on the command line. A count above 0 later shuts out both
  // the environment and the default, so a list given as arguments is never merged with the one in
  // its variable.
  std::vector<int> seen(table.size(), 0);
  Config cfg;
  auto error = [&](std::string msg) { return Exit{2, usage_error(program, msg)}; };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") return Exit{0, help_text(program, false, env)};
    if (arg == "--help") return Exit{0, help_text(program, true, env)};
    if (arg == "--") {
      // Everything after "--" is positional, and the program takes none.
      if (i + 1 < args.size()) return error(unexpected_argument(args[i + 1]));
      break;
    }
    if (!arg.starts_with("--")) return error(unexpected_argument(arg));
    std::string_view body = std::string_view(arg).substr(2);
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    auto it = std::find_if(table.begin(), table.end(), [&](const Option& o) { return o.name == name; });
    if (it == table.end()) {
      // Only the name is passed on: text after '=' would be echoed in the message and would lower
      // the similarity scores behind the tip.
      return error(unexpected_argument(eq == std::string_view::npos ? arg : std::string("--") + std::string(name)));
    }
    size_t k = static_cast<size_t>(it - table.begin());
    const Option& opt = *it;
    if (seen[k] > 0 && !opt.is_list()) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", opt.display()));
    }
    ++seen[k];
    if (opt.is_flag()) {
      // On the command line a flag is turned on by its presence alone, and even "--hosting=true"
      // is refused. Its environment variable, by contrast, needs the word "true" or "false".
      if (eq != std::string_view::npos) {
        return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", body.substr(eq + 1),
                                 opt.name));
      }
      set_flag(cfg, opt, true);
      continue;
    }
    std::string value;
    // A separate value may not look like an option: in "--agent-name -x" the value counts as
    // missing, while "--agent-name=-x" works, as does a lone "-". A negative number therefore
    // needs the '=' form.
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      // Steps `i` over the value so that the loop does not read it as the next argument.
      value = args[++i];
    } else {
      return error(fmt::format("a value is required for '{}' but none was supplied", opt.display()));
    }
    // Each piece is assigned alone, so an error quotes the piece at fault and not the whole list.
    std::vector<std::string> pieces = opt.is_comma_list() ? split_commas(value) : std::vector<std::string>{value};
    for (const auto& p : pieces) {
      if (auto ok = assign(cfg, opt, p); !ok) return error(invalid_value(opt, p, ok.error()));
    }
  }

  // This pass has to wait until all arguments are read, because only then is it known which
  // options still lack a value.
  for (size_t k = 0; k < table.size(); ++k) {
    const Option& opt = table[k];
    // The environment is not even looked at for an option that was given, so a malformed variable
    // does no harm when the command line overrides it.
    if (seen[k] > 0) continue;
    if (opt.has_env) {
      // A variable that exists but is empty still counts as set: for a number option it ends in
      // "cannot parse integer from empty string" and does not fall back to the default.
      if (auto e = env.find(opt.env_name()); e != env.end()) {
        const std::string& value = e->second;
        if (opt.is_flag()) {
          // The match is exact and case-sensitive, so "1", "yes" or "TRUE" stops the start with
          // status 2.
          if (value != "true" && value != "false") {
            return error(fmt::format("invalid value '{}' for '{}'\n  [possible values: true, false]", value,
                                     opt.display()));
          }
          set_flag(cfg, opt, value == "true");
          continue;
        }
        std::vector<std::string> pieces = opt.is_comma_list() ? split_commas(value) : std::vector<std::string>{value};
        for (const auto& p : pieces) {
          if (auto ok = assign(cfg, opt, p); !ok) return error(invalid_value(opt, p, ok.error()));
        }
        continue;
      }
    }
    if (opt.default_value) {
      // This can fail only through a bad default in the table, never through user input.
      if (auto ok = assign(cfg, opt, std::string(*opt.default_value)); !ok) {
        return error(invalid_value(opt, *opt.default_value, ok.error()));
      }
    }
  }

  // Runs after both passes so that it covers values from arguments and from the environment alike.
  cfg.drop_unset_values();
  return cfg;
}

// Returns only with a usable configuration. A request for help goes to stdout with status 0, an
// error to stderr with status 2, and both end the process here.
Config Config::parse(int argc, const char* const* argv) {
  std::string program = "pellum-node";
  // A caller of exec may pass no argv[0] or an empty one, and then the fixed name stands in.
  // Otherwise just the file name is shown, without its directory.
  if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') {
    program = std::filesystem::path(argv[0]).filename().string();
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto out = parse_from(program, args, process_environment());
  if (auto* cfg = std::get_if<Config>(&out)) return std::move(*cfg);
  const auto& exit = std::get<Exit>(out);
  std::FILE* stream = exit.status == 0 ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

// Parses with no arguments and an empty environment, so the real environment has no influence. If
// a default in the table failed to parse, std::get would throw std::bad_variant_access.
Config Config::defaults() { return std::get<Config>(parse_from("pellum-node", {}, {})); }

// The span views a constant array that lives as long as the program, so callers may keep it.
std::span<const std::string_view> default_bootstrap_addrs() { return kDefaultBootstrap; }

// Configured peers come first, then the built-in ones, and duplicates are not removed.
// `no_default_bootstrap` leaves out only the built-in ones; peers passed with --bootstrap stay.
std::vector<p2p::Multiaddr> bootstrap_peers(const Config& config, std::span<const std::string_view> builtin) {
  std::vector<p2p::Multiaddr> out = config.bootstrap;
  if (config.no_default_bootstrap) return out;
  for (auto text : builtin) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) {
      kLog.warn("Invalid default bootstrap addr '{}': {}", text, addr.error().to_string());
      continue;
    }
    out.push_back(std::move(*addr));
  }
  return out;
}

std::vector<p2p::Multiaddr> Config::all_bootstrap_peers() const { return bootstrap_peers(*this, kDefaultBootstrap); }

// Has three outcomes: an empty optional when no mint is configured, which is not an error; an
// error when the text is not base58 or has the wrong length; otherwise the 32 key bytes.
base::Result<std::optional<std::array<uint8_t, 32>>> Config::usdc_mint_pubkey() const {
  if (!usdc_mint) return std::optional<std::array<uint8_t, 32>>{};
  auto bytes = base::base58::decode(*usdc_mint);
  if (!bytes) return base::fail("invalid USDC mint", std::move(bytes.error()));
  // Base58 text has no fixed length per byte count, so the size is checked after decoding. The
  // copy below relies on it, as a longer result would run past the array.
  if (bytes->size() != 32) return base::fail(fmt::format("invalid USDC mint: {} bytes, expected 32", bytes->size()));
  std::array<uint8_t, 32> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return std::optional(key);
}

uint64_t Config::mpp_fee_micro_usdc() const {
  double micro = mpp_fee_usdc * 1000000.0;
  if (!(micro > 0)) return 0;  // negative, zero and NaN
  // The bound is 2^64, the first double too large for the result type. Converting such a value, or
  // the infinity that parse_double accepts, would be undefined behaviour, so the result is capped
  // at the maximum.
  if (micro >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(micro);
}

void Config::drop_unset_values() {
  // An empty master secret must not become a secret anyone can present.
  if (api_secret && api_secret->empty()) api_secret.reset();
  // Empty pieces name no read key and no message type.
  std::erase(api_read_keys, std::string{});
  std::erase(app_webhook_types, std::string{});
}

// Tests for exactly what drop_unset_values removes, so the two must change together. Right after
// that call it returns false.
bool Config::has_unset_values() const {
  auto empty = [](const std::string& s) { return s.empty(); };
  return (api_secret && api_secret->empty()) || std::ranges::any_of(api_read_keys, empty) ||
         std::ranges::any_of(app_webhook_types, empty);
}

bool Config::kora_enabled() const {
  // Only the word "none" turns it off. Any other text counts as enabled and is not checked as a
  // URL here.
  return !base::ascii_iequals(kora_url, "none");
}

// With `full` each option gets its whole help text and its notes on lines of their own, followed
// by a blank line; otherwise the first sentence and the notes share one line. `env` is used only
// to show the current values of variables that are not secret.
std::string help_text(std::string_view program, bool full, const Environment& env) {
  std::string out = fmt::format("{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", kAbout, program);
  for (const auto& opt : options()) {
    std::string head = opt.is_flag() ? fmt::format("      --{}", opt.name)
                                     : fmt::format("      --{} <{}>", opt.name, opt.value_name());
    std::vector<std::string> notes;
    if (opt.has_env) notes.push_back(env_note(opt, env));
    // A flag shows no default, since leaving it out already means off.
    if (opt.default_value && !opt.is_flag()) notes.push_back(fmt::format("[default: {}]", *opt.default_value));
    if (full) {
      out += head + "\n          " + std::string(opt.help) + "\n";
      if (!notes.empty()) {
        out += "\n";
        for (const auto& n : notes) out += "          " + n + "\n";
      }
      out += "\n";
    } else {
      out += head + "\n          " + first_sentence(opt.help);
      for (const auto& n : notes) out += " " + n;
      out += "\n";
    }
  }
  out += full ? "  -h, --help\n          Print help (see a summary with '-h')\n"
              : "  -h, --help\n          Print help (see more with '--help')\n";
  return out;
}

std::string options_markdown() {
  // A '|' would end the table cell early in Markdown, so it is escaped. Only the help text goes
  // through this; names and defaults are written as they stand and must not contain one.
  auto cell = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '|') out += "\\|";
      else out.push_back(c);
    }
    return out;
  };
  std::string out =
      "| option | environment variable | default | description |\n"
      "|---|---|---|---|\n";
  for (const auto& opt : options()) {
    std::string option = opt.is_flag() ? fmt::format("`--{}`", opt.name)
                                       : fmt::format("`--{} <{}>`", opt.name, opt.value_name());
    std::string env = opt.has_env ? fmt::format("`{}`", opt.env_name()) : "none";
    // The order of the cases matters: an empty default is caught before the general one, which
    // would put empty backquotes in the cell, and lists are told apart from single options only
    // when no default exists.
    std::string def;
    if (opt.is_flag()) def = "off";
    else if (opt.default_value && opt.default_value->empty()) def = "empty";
    else if (opt.default_value) def = fmt::format("`{}`", *opt.default_value);
    else if (opt.is_list()) def = "empty list";
    else def = "unset";
    std::string help = cell(opt.help);
    out += fmt::format("| {} | {} | {} | {} |\n", option, env, def, help);
  }
  return out;
}

}  // namespace config
