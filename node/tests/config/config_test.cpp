/*
 * Checks how the node's settings are put together from defaults, environment variables and
 * command-line options, and what the user sees when that fails. Arguments and environment are
 * passed in as values, so the real environment of the test process plays no part. Parsing yields
 * either a configuration or an exit with a status and a text; one helper returns that result as it
 * is, the other insists on a configuration. Values derived later, such as the peer list, the fee
 * in millionths and the mint key, are tested on the finished configuration. The help text and the
 * README's table are held against the parser's option table.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/log.hpp"

namespace {

using config::Config;
using config::Environment;

// Returns the raw outcome, for tests that expect an exit. The program name is given separately, so
// `args` holds only the options.
std::variant<Config, Config::Exit> run(std::vector<std::string> args, Environment env = {}) {
  return Config::parse_from("pellum-node", args, env);
}

// For input that must parse. An unexpected exit is recorded as a failure with its text, and the
// defaults are returned so that the calling test can go on with its other checks.
Config ok(std::vector<std::string> args, Environment env = {}) {
  auto out = run(args, env);
  if (auto* exit = std::get_if<Config::Exit>(&out)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->text;
    return Config::defaults();
  }
  return std::get<Config>(out);
}

std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

TEST(Config, Defaults) {
  Config c = Config::defaults();
  EXPECT_EQ(c.listen_addr.to_string(), "/ip4/0.0.0.0/tcp/9000");
  EXPECT_TRUE(c.bootstrap.empty());
  EXPECT_EQ(c.keypair_path, "pellum-identity.key");
  EXPECT_EQ(c.log_dir, ".");
  EXPECT_EQ(c.agent_name, "");
  EXPECT_FALSE(c.api_addr);
  EXPECT_FALSE(c.api_secret);
  EXPECT_FALSE(c.relay_addr);
  EXPECT_EQ(c.rpc_url, "https://api.mainnet-beta.solana.com");
  // With no trade URL given, the main one is used for trading as well.
  EXPECT_EQ(c.trade_rpc_url, c.rpc_url);
  EXPECT_TRUE(c.kora_enabled());
  EXPECT_EQ(c.hosting_fee_bps, 0u);
  EXPECT_EQ(c.max_inbound_per_ip, 16u);
  EXPECT_EQ(c.registry_8004_min_tier, 0);
  EXPECT_EQ(c.mpp_fee_usdc, 1.0);
  EXPECT_EQ(c.mpp_fee_micro_usdc(), 1000000u);
  // One check for all five switches: it fails if a single one is on by default.
  EXPECT_FALSE(c.hosting || c.relay_server || c.mpp_enabled || c.registry_8004_disabled || c.no_default_bootstrap);
  auto peers = c.all_bootstrap_peers();
  // With no address configured the list is just the four built-in peers. Each must carry a peer
  // id, which the loop checks.
  ASSERT_EQ(peers.size(), 4u);
  for (const auto& p : peers) EXPECT_TRUE(p.peer_id()) << p.to_string();
}

// One source per option: the command line, else the variable, else the default.
TEST(Config, SourcesAndLists) {
  // The keys given on the command line replace the variable's list and are not added to it, while
  // repeated options add up: "a,b" and "c" give three keys. Empty pieces are dropped, so a lone
  // comma gives no keys, and it still keeps the variable from being used.
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::vector<std::string> read_keys;
  } cases[] = {
      {{"--api-read-keys", "a,b", "--api-read-keys", "c"}, {{"PELLUM_API_READ_KEYS", "x,y"}}, {"a", "b", "c"}},
      {{}, {{"PELLUM_API_READ_KEYS", "a,,b"}}, {"a", "b"}},
      {{"--api-read-keys=,"}, {{"PELLUM_API_READ_KEYS", "x"}}, {}},
      {{}, {{"PELLUM_API_READ_KEYS", ""}}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.args, c.env).api_read_keys, c.read_keys);

  // Other comma lists keep empty pieces, untrimmed, in order.
  auto origins = ok({"--api-cors-origins", " a,,b,"}).api_cors_origins;
  // The three pieces are " a", the nothing between the commas, and "b"; the trailing comma adds a
  // fourth, empty one.
  EXPECT_EQ(origins, (std::vector<std::string>{" a", "", "b", ""}));
  EXPECT_EQ(ok({}, {{"PELLUM_EXEMPT_AGENTS", "aa,"}}).exempt_agents, (std::vector<std::string>{"aa", ""}));
  // An empty type filter is no filter.
  EXPECT_TRUE(ok({}, {{"PELLUM_APP_WEBHOOK_TYPES", ""}}).app_webhook_types.empty());
  // The empty piece in the middle is dropped, as for the read keys, and the letter case is kept as
  // typed.
  EXPECT_EQ(ok({"--app-webhook-types", "propose,,DELIVER"}).app_webhook_types,
            (std::vector<std::string>{"propose", "DELIVER"}));

  auto cli_wins = ok({"--api-addr", "127.0.0.1:8080"}, {{"PELLUM_API_ADDR", "127.0.0.1:9"}});
  EXPECT_EQ(cli_wins.api_addr, "127.0.0.1:8080");
  EXPECT_EQ(ok({}, {{"PELLUM_API_ADDR", "127.0.0.1:9"}}).api_addr, "127.0.0.1:9");
  EXPECT_EQ(ok({}, {{"PELLUM_API_ADDR", ""}}).api_addr, "");  // set to empty counts as set

  // Options without a variable ignore the environment.
  EXPECT_EQ(ok({}, {{"PELLUM_LISTEN_ADDR", "/ip4/1.2.3.4/tcp/1"}}).listen_addr.to_string(), "/ip4/0.0.0.0/tcp/9000");
  EXPECT_EQ(ok({"--listen-addr=/ip4/127.0.0.1/tcp/0"}).listen_addr.to_string(), "/ip4/127.0.0.1/tcp/0");
  EXPECT_EQ(ok({"--keypair-path", "k"}).keypair_path, "k");
  // A single dash is an ordinary value and not the start of an option.
  EXPECT_EQ(ok({"--agent-name", "-"}).agent_name, "-");
  // A value that begins with dashes has to be joined with an equals sign, or it would be taken for
  // an option. The lone "--" at the end closes the options, and with nothing after it there is
  // nothing to refuse.
  EXPECT_EQ(ok({"--agent-name=--x", "--"}).agent_name, "--x");
  EXPECT_EQ(ok({"--task-log-path", "t.db"}).task_log_path, std::filesystem::path("t.db"));

  // An empty master secret is no master secret.
  EXPECT_FALSE(ok({"--api-secret", ""}).api_secret);
  // The joined form with nothing after the equals sign gives the same result as a separate empty
  // argument.
  EXPECT_FALSE(ok({"--api-secret="}).api_secret);
  EXPECT_FALSE(ok({}, {{"PELLUM_API_SECRET", ""}}).api_secret);
  EXPECT_EQ(ok({}, {{"PELLUM_API_SECRET", "s"}}).api_secret, "s");
}

TEST(Config, FlagsAndNumbers) {
  // In the environment a switch needs the word true or false, while on the command line its
  // presence alone turns it on. As elsewhere the command line wins, so --hosting beats a variable
  // set to false.
  EXPECT_TRUE(ok({}, {{"PELLUM_HOSTING", "true"}}).hosting);
  EXPECT_FALSE(ok({}, {{"PELLUM_HOSTING", "false"}}).hosting);
  EXPECT_TRUE(ok({"--hosting"}, {{"PELLUM_HOSTING", "false"}}).hosting);
  EXPECT_TRUE(ok({"--relay-server", "--mpp-enabled", "--registry-8004-disabled"}).mpp_enabled);
  // The largest value an unsigned 32-bit number holds; one more is refused in the usage errors
  // below. The tier's 255 is the same edge for 8 bits.
  EXPECT_EQ(ok({"--hosting-fee-bps", "4294967295"}).hosting_fee_bps, 4294967295u);
  EXPECT_EQ(ok({"--hosting-fee-bps", "+7"}).hosting_fee_bps, 7u);
  EXPECT_EQ(ok({"--registry-8004-min-tier", "255"}).registry_8004_min_tier, 255);
  EXPECT_EQ(ok({"--max-inbound-per-ip", "1"}).max_inbound_per_ip, 1u);
  EXPECT_EQ(ok({"--max-inbound-per-ip=200"}, {{"PELLUM_MAX_INBOUND_PER_IP", "7"}}).max_inbound_per_ip, 200u);
  EXPECT_EQ(ok({}, {{"PELLUM_MAX_INBOUND_PER_IP", "128"}}).max_inbound_per_ip, 128u);

  // The fee is multiplied by a million, cut to a whole number and held within the unsigned 64-bit
  // range. So 0.5 gives 500000 and 0.0000015 gives 1, from 1.5. Negative amounts and NaN give 0,
  // while 1e30 and infinity give the largest value. 1e-400 is too small for a double and ends up
  // as 0, not as a parse error.
  struct Fee {
    std::string arg;
    uint64_t micro;
  } fees[] = {
      {"--mpp-fee-usdc=0.5", 500000},
      {"--mpp-fee-usdc=-2", 0},
      {"--mpp-fee-usdc=1e30", 18446744073709551615u},
      {"--mpp-fee-usdc=inf", 18446744073709551615u},
      {"--mpp-fee-usdc=-inf", 0},
      {"--mpp-fee-usdc=NaN", 0},
      {"--mpp-fee-usdc=0.0000015", 1},
      {"--mpp-fee-usdc=1e-400", 0},
      {"--mpp-fee-usdc=.25", 250000},
  };
  for (const auto& f : fees) EXPECT_EQ(ok({f.arg}).mpp_fee_micro_usdc(), f.micro) << f.arg;

  // The word "none" in any letter case switches the service off. The whole value has to match, so
  // "none1" is taken as a URL.
  EXPECT_FALSE(ok({"--kora-url", "NONE"}).kora_enabled());
  EXPECT_FALSE(ok({"--kora-url", "nonE"}).kora_enabled());
  EXPECT_TRUE(ok({"--kora-url", "none1"}).kora_enabled());
  EXPECT_FALSE(ok({}, {{"PELLUM_KORA_URL", "none"}}).kora_enabled());
}

TEST(Config, Bootstrap) {
  auto two = ok({"--bootstrap", "/ip4/1.1.1.1/tcp/1", "--bootstrap", "/ip4/2.2.2.2/tcp/2"});
  auto all = texts(two.all_bootstrap_peers());
  // Two addresses from the command line plus the four built-in ones. The user's come first, in the
  // order given, and the built-in list follows.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], "/ip4/1.1.1.1/tcp/1");
  EXPECT_EQ(all[1], "/ip4/2.2.2.2/tcp/2");
  EXPECT_EQ(all[2], config::default_bootstrap_addrs()[0]);
  // With the built-in list switched off and no address of one's own, the node has no peers to
  // start from, which is allowed.
  EXPECT_TRUE(ok({"--no-default-bootstrap"}).all_bootstrap_peers().empty());
  // Duplicates stay.
  std::string builtin(config::default_bootstrap_addrs()[0]);
  auto dup = ok({"--bootstrap", builtin}).all_bootstrap_peers();
  // The repeated address is counted twice: one from the command line and four built in. It is also
  // the first built-in entry, so the copies stand next to each other at 0 and 1.
  EXPECT_EQ(dup.size(), 5u);
  EXPECT_EQ(dup[0], dup[1]);
}

TEST(Config, BadBuiltInBootstrapIsLoggedAndSkipped) {
  // Logging is set up before the capture starts, so the capture holds only what the call under
  // test prints.
  base::log::init("pellum_node=info", false);
  // Stands in for the built-in list. The second entry has a word where the port number belongs;
  // the others are valid, so three peers must remain.
  std::string_view builtin[] = {"/ip4/1.1.1.1/tcp/1", "/dns4/x/tcp/nine", "/ip4/3.3.3.3/tcp/3", "/ip4/4.4.4.4/tcp/4"};
  testing::internal::CaptureStdout();
  auto peers = config::bootstrap_peers(Config::defaults(), builtin);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(peers.size(), 3u);
  EXPECT_NE(out.find(" WARN pellum_node::config: Invalid default bootstrap addr '/dns4/x/tcp/nine': invalid multiaddr"),
            std::string::npos)
      << out;
  // Exactly one line: the bad entry is reported once, and the good ones without any message.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(Config, UsdcMint) {
  // The result has two layers. The outer one says whether the setting could be read, the inner one
  // whether a key was set at all, so the default is a success without a key.
  EXPECT_FALSE(*Config::defaults().usdc_mint_pubkey());
  Config c = ok({"--usdc-mint", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v"});
  auto key = c.usdc_mint_pubkey();
  ASSERT_TRUE(key && *key);
  // The base58 text stands for 32 bytes, compared here as 64 hex digits.
  EXPECT_EQ(base::to_hex(**key), "c6fa7af3bedbad3a3d65f36aabc97431b1bbe4c2d2f6e0e47ca60203452f5d61");
  // Four ways to fail: one character too many, a text that decodes to far fewer than 32 bytes, the
  // digit 0, which base58 does not use, and an empty value, which counts as set and is not a key.
  for (const char* bad : {"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v1", "2g", "0PjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", ""}) {
    // Parsing accepts each of these texts, and ok() would report a failure if it did not. The
    // error appears only when the key is asked for, so a caller has to check that result.
    EXPECT_FALSE(ok({std::string("--usdc-mint=") + bad}).usdc_mint_pubkey()) << bad;
  }
}

// Each case must end parsing with status 2 and its own message. A separate "-1" is taken for an
// option, so the value counts as missing, while "=-1" is read as a number and found out of range.
// "-0" is read as 0 before the range is checked. An error in a variable names the option it
// belongs to, and a switch in the environment accepts only the exact lower-case words.
TEST(Config, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string message;
  } cases[] = {
      {{"--foo"}, {}, "unexpected argument '--foo' found"},
      {{"--hostng"}, {}, "unexpected argument '--hostng' found\n\n  tip: a similar argument exists: '--hosting'"},
      {{"--version"}, {}, "unexpected argument '--version' found"},
      {{"extra"}, {}, "unexpected argument 'extra' found"},
      {{"-x"}, {}, "unexpected argument '-x' found"},
      {{"--", "--hosting"}, {}, "unexpected argument '--hosting' found"},
      {{"--api-addr"}, {}, "a value is required for '--api-addr <API_ADDR>' but none was supplied"},
      {{"--hosting-fee-bps", "-1"}, {}, "a value is required for '--hosting-fee-bps <HOSTING_FEE_BPS>' but none was supplied"},
      {{"--hosting-fee-bps=-1"}, {}, "invalid value '-1' for '--hosting-fee-bps <HOSTING_FEE_BPS>': -1 is not in 0..=4294967295"},
      {{"--hosting-fee-bps", "4294967296"}, {}, "invalid value '4294967296' for '--hosting-fee-bps <HOSTING_FEE_BPS>': 4294967296 is not in 0..=4294967295"},
      {{"--registry-8004-min-tier", "256"}, {}, "invalid value '256' for '--registry-8004-min-tier <REGISTRY_8004_MIN_TIER>': 256 is not in 0..=255"},
      {{"--max-inbound-per-ip", "0"}, {}, "invalid value '0' for '--max-inbound-per-ip <MAX_INBOUND_PER_IP>': 0 is not in 1..=4294967295"},
      {{"--max-inbound-per-ip=-0"}, {}, "invalid value '-0' for '--max-inbound-per-ip <MAX_INBOUND_PER_IP>': 0 is not in 1..=4294967295"},
      {{}, {{"PELLUM_MAX_INBOUND_PER_IP", "4294967296"}}, "invalid value '4294967296' for '--max-inbound-per-ip <MAX_INBOUND_PER_IP>': 4294967296 is not in 1..=4294967295"},
      {{}, {{"PELLUM_MAX_INBOUND_PER_IP", ""}}, "invalid value '' for '--max-inbound-per-ip <MAX_INBOUND_PER_IP>': cannot parse integer from empty string"},
      {{"--registry-8004-min-tier", "1x"}, {}, "invalid value '1x' for '--registry-8004-min-tier <REGISTRY_8004_MIN_TIER>': invalid digit found in string"},
      {{"--registry-8004-min-tier="}, {}, "invalid value '' for '--registry-8004-min-tier <REGISTRY_8004_MIN_TIER>': cannot parse integer from empty string"},
      {{"--mpp-fee-usdc", "abc"}, {}, "invalid value 'abc' for '--mpp-fee-usdc <MPP_FEE_USDC>': invalid float literal"},
      {{"--mpp-fee-usdc", " 1"}, {}, "invalid value ' 1' for '--mpp-fee-usdc <MPP_FEE_USDC>': invalid float literal"},
      {{}, {{"PELLUM_MPP_FEE_USDC", "0x10"}}, "invalid value '0x10' for '--mpp-fee-usdc <MPP_FEE_USDC>': invalid float literal"},
      {{}, {{"PELLUM_HOSTING", "1"}}, "invalid value '1' for '--hosting'\n  [possible values: true, false]"},
      {{}, {{"PELLUM_HOSTING", "yes"}}, "invalid value 'yes' for '--hosting'\n  [possible values: true, false]"},
      {{}, {{"PELLUM_MPP_ENABLED", "TRUE"}}, "invalid value 'TRUE' for '--mpp-enabled'\n  [possible values: true, false]"},
      {{"--hosting", "--hosting"}, {}, "the argument '--hosting' cannot be used multiple times"},
      {{"--api-addr", "127.0.0.1:8080", "--api-addr", "127.0.0.1:8081"}, {}, "the argument '--api-addr <API_ADDR>' cannot be used multiple times"},
      {{"--hosting=true"}, {}, "unexpected value 'true' for '--hosting' found; no more were expected"},
      {{"--bootstrap", "/ip4/1.1.1.1/tcp/1,/ip4/2.2.2.2/tcp/2"}, {},
       "invalid value '/ip4/1.1.1.1/tcp/1,/ip4/2.2.2.2/tcp/2' for '--bootstrap <BOOTSTRAP>': invalid multiaddr"},
      {{"--listen-addr", "0.0.0.0:9000"}, {}, "invalid value '0.0.0.0:9000' for '--listen-addr <LISTEN_ADDR>': invalid multiaddr"},
      {{}, {{"PELLUM_RELAY_ADDR", "/nope"}}, "invalid value '/nope' for '--relay-addr <RELAY_ADDR>': invalid multiaddr"},
  };
  for (const auto& c : cases) {
    auto out = run(c.args, c.env);
    auto* exit = std::get_if<Config::Exit>(&out);
    // Stops at the first input that parses after all, since there is no exit to look at; the
    // message tells which case it was.
    ASSERT_TRUE(exit) << c.message;
    EXPECT_EQ(exit->status, 2);
    // The beginning and the end are checked separately: the message differs from case to case,
    // while the usage lines that close the text are the same for all.
    EXPECT_TRUE(exit->text.starts_with("error: " + c.message)) << exit->text;
    EXPECT_TRUE(exit->text.ends_with("\n\nUsage: pellum-node [OPTIONS]\n\nFor more information, try '--help'.\n"))
        << exit->text;
  }
}

TEST(Config, Help) {
  // Two secrets and one ordinary setting are given values, to show that help prints the value of
  // the ordinary one only. Both secrets contain "hunter", so one search covers them.
  Environment env = {{"PELLUM_API_SECRET", "hunter2"},
                     {"PELLUM_APP_WEBHOOK_SECRET", "hunter3"},
                     {"PELLUM_KORA_URL", "https://kora.example"}};
  for (const char* flag : {"-h", "--help"}) {
    // The unknown option after the help flag would be an error if parsing went on, so status 0
    // shows that it stopped there.
    auto out = run({"--hosting", flag, "--bogus"}, env);  // help stops parsing where it stands
    auto* exit = std::get_if<Config::Exit>(&out);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
    const std::string& h = exit->text;
    EXPECT_TRUE(h.starts_with("Pellum mesh node\n\nUsage: pellum-node [OPTIONS]\n")) << h;
    EXPECT_EQ(h.find("hunter"), std::string::npos);
    // For a secret only the variable's name is shown, with no equals sign that would tell whether
    // it is set.
    EXPECT_NE(h.find("[env: PELLUM_API_SECRET]"), std::string::npos);
    EXPECT_NE(h.find("[env: PELLUM_KORA_URL=https://kora.example]"), std::string::npos);
    // A variable that is not secret and not set is shown with an empty value, unlike the secret
    // above.
    EXPECT_NE(h.find("[env: PELLUM_AGGREGATOR_URL=]"), std::string::npos);
    EXPECT_NE(h.find("--listen-addr <LISTEN_ADDR>"), std::string::npos);
    EXPECT_NE(h.find("[default: /ip4/0.0.0.0/tcp/9000]"), std::string::npos);
    EXPECT_EQ(h.find("--hosting <"), std::string::npos);  // flags take no value
    // The listen address has no variable, so help must not suggest one.
    EXPECT_EQ(h.find("PELLUM_LISTEN_ADDR"), std::string::npos);
    // Every option, in table order.
    size_t pos = 0;
    for (const char* name : {"--listen-addr", "--bootstrap", "--no-default-bootstrap", "--kora-url", "--api-secret",
                             "--usdc-mint", "--relay-addr", "--geo-city", "--exempt-agents", "--app-webhook-types",
                             "--mpp-recipient", "--filedelivery-0g-indexer", "-h, --help"}) {
      // The search starts where the previous name was found, which is what checks the order. The
      // space after the name keeps a short one from matching a longer one, as --hosting would
      // match --hosting-fee-bps. The help entry is searched for without it.
      size_t at = h.find(std::string(name) + (std::string_view(name).starts_with("-h") ? "" : " "), pos);
      // A name may also end its line, so a newline is tried when no space follows.
      if (at == std::string::npos) at = h.find(std::string(name) + "\n", pos);
      ASSERT_NE(at, std::string::npos) << name;
      pos = at;
    }
  }
  auto full = std::get<Config::Exit>(run({"--help"}));
  auto summary = std::get<Config::Exit>(run({"-h"}));
  // The sentence belongs to the long description, which --help prints and -h leaves out; the short
  // text must therefore also be smaller overall.
  EXPECT_NE(full.text.find("pass --no-default-bootstrap if you want to run a fully isolated private mesh"), std::string::npos);
  EXPECT_EQ(summary.text.find("fully isolated private mesh"), std::string::npos);
  EXPECT_LT(summary.text.size(), full.text.size());
}

// The README's option table is generated from the parser's own table.
TEST(Config, ReadmeDocumentsEveryOption) {
  // The source directory comes from the build, so the test finds the README whatever directory it
  // is started from. If the file cannot be opened the buffer stays empty and the search below
  // fails.
  std::ifstream in(std::string(PELLUM_SOURCE_DIR) + "/README.md");
  std::stringstream buf;
  buf << in.rdbuf();
  std::string table = config::options_markdown();
  // The table has to appear in the README word for word, so a change to an option's text needs the
  // README updated too. The failure message prints the table ready to paste.
  EXPECT_NE(buf.str().find(table), std::string::npos)
      << "README.md lacks the current option table; put this under \"## Configuration\":\n"
      << table;
  // Two heading lines and one row for each of the 49 options. Adding or removing an option means
  // changing this number as well.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2 + 49);
  EXPECT_NE(buf.str().find("PELLUM_LOG"), std::string::npos);
}

}  // namespace
