#include "services/portfolio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using services::PortfolioBounty;
using services::PortfolioHistory;
using services::PortfolioStore;
using services::PortfolioSwap;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

PortfolioBounty bounty(std::uint64_t ts) {
  return {2.5, std::string(64, 'a'), std::string(32, 'b'), ts};
}

struct PortfolioFile : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("portfolio_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path file = dir / "portfolio_history.json";
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every entry of the directory other than the history file itself.
  std::vector<fs::path> others() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != file) out.push_back(e.path());
    }
    return out;
  }
};

// The file's form: two-space indentation, keys in field order, whole floats
// with ".0", no newline at the end; it reads back to the same history.
TEST_F(PortfolioFile, WrittenPrettyAndReadBack) {
  PortfolioStore store;
  ASSERT_TRUE(store.load(file));
  EXPECT_EQ(services::portfolio_history_json(store.snapshot()), R"({"events":[]})");
  store.record(PortfolioSwap{"So1", "EPj", 1.0, 0.1, "tx", 7});
  store.record(PortfolioBounty{10.0, "ff", "00", 9});
  store.write_latest();
  EXPECT_EQ(read_text(file), R"({
  "events": [
    {
      "type": "bounty",
      "amount_usdc": 10.0,
      "from_agent": "ff",
      "conversation_id": "00",
      "timestamp": 9
    },
    {
      "type": "swap",
      "input_mint": "So1",
      "output_mint": "EPj",
      "input_amount": 1.0,
      "output_amount": 0.1,
      "txid": "tx",
      "timestamp": 7
    }
  ]
})");
  EXPECT_EQ(services::portfolio_history_json(store.snapshot()),
            R"({"events":[{"type":"bounty","amount_usdc":10.0,"from_agent":"ff","conversation_id":"00","timestamp":9},)"
            R"({"type":"swap","input_mint":"So1","output_mint":"EPj","input_amount":1.0,"output_amount":0.1,"txid":"tx","timestamp":7}]})");
  EXPECT_TRUE(others().empty()) << "a temporary file was left behind";

  PortfolioStore restarted;
  ASSERT_TRUE(restarted.load(file));
  EXPECT_EQ(restarted.snapshot().events, store.snapshot().events);
}

// A long file is served whole after loading; the next event leaves the
// newest 1000: the new one, then the first 999 loaded.
TEST_F(PortfolioFile, LoadedWholeThenBoundedByTheNextEvent) {
  PortfolioHistory big;
  for (std::uint64_t i = 0; i < 1500; ++i) big.events.push_back(bounty(1500 - i));
  write_text(file, services::portfolio_history_file_text(big));
  PortfolioStore store;
  ASSERT_TRUE(store.load(file));
  EXPECT_EQ(store.snapshot().events.size(), 1500u);

  store.record(bounty(9999));
  store.write_latest();
  const auto events = store.snapshot().events;
  ASSERT_EQ(events.size(), PortfolioHistory::kMaxEvents);
  EXPECT_EQ(std::get<PortfolioBounty>(events.front()).timestamp, 9999u);
  EXPECT_EQ(std::get<PortfolioBounty>(events[1]).timestamp, 1500u);
  EXPECT_EQ(std::get<PortfolioBounty>(events.back()).timestamp, 1500u - 998);

  PortfolioStore restarted;
  ASSERT_TRUE(restarted.load(file));
  EXPECT_EQ(restarted.snapshot().events, events);
}

// A file that does not read back as a history leaves the history empty and
// is kept, byte for byte, under a new name when the first event is written.
TEST_F(PortfolioFile, UnreadableFileMovedAsideBeforeTheFirstWrite) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"events\": ["},
      {"unknown type", R"({"events":[{"type":"airdrop","amount_usdc":1.0,"from_agent":"a","conversation_id":"b","timestamp":1}]})"},
      {"no timestamp", R"({"events":[{"type":"bounty","amount_usdc":1.0,"from_agent":"a","conversation_id":"b"}]})"},
      {"negative timestamp", R"({"events":[{"type":"bounty","amount_usdc":1.0,"from_agent":"a","conversation_id":"b","timestamp":-1}]})"},
      {"text amount", R"({"events":[{"type":"swap","input_mint":"a","output_mint":"b","input_amount":"1","output_amount":1,"txid":"t","timestamp":1}]})"},
      {"events not a list", R"({"events":{}})"},
      {"no events", R"({})"},
      {"a directory", ""},
      {"a FIFO", ""},  // would hold the start for good if it were opened to read
      {"past the bound", std::string(PortfolioStore::kMaxFileBytes + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (std::string_view(c.name) == "a directory") {
      fs::create_directory(file);
      write_text(file / "inside", "kept");
    } else if (std::string_view(c.name) == "a FIFO") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      write_text(file, c.text);
    }

    PortfolioStore store;
    EXPECT_FALSE(store.load(file));
    EXPECT_TRUE(store.snapshot().events.empty());
    EXPECT_TRUE(others().empty()) << "loading alone must not move the file";

    store.record(bounty(5));
    store.write_latest();
    const auto aside = others();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with("portfolio_history.json.unreadable-")) << aside[0];
    if (fs::is_directory(aside[0])) {
      EXPECT_EQ(read_text(aside[0] / "inside"), "kept");
    } else if (fs::is_fifo(aside[0])) {
      EXPECT_STREQ(c.name, "a FIFO");
    } else {
      EXPECT_EQ(read_text(aside[0]), c.text);
    }
    PortfolioStore restarted;
    ASSERT_TRUE(restarted.load(file));
    EXPECT_EQ(restarted.snapshot().events, store.snapshot().events);

    // Later events rewrite the new file and leave the kept one alone.
    store.record(bounty(6));
    store.write_latest();
    EXPECT_EQ(others(), aside);
  }
}

// A write carries every event recorded before it, and only a change makes
// one; what is recorded and not yet written when the store goes is written.
TEST_F(PortfolioFile, WritesCarryTheLatestHistoryAndOnlyAfterAChange) {
  struct stat before {};
  {
    PortfolioStore store;
    ASSERT_TRUE(store.load(file));
    store.write_latest();
    EXPECT_FALSE(fs::exists(file)) << "nothing recorded, nothing written";
    for (std::uint64_t ts = 1; ts <= 50; ++ts) store.record(bounty(ts));
    store.write_latest();
    PortfolioStore reader;
    ASSERT_TRUE(reader.load(file));
    EXPECT_EQ(reader.snapshot().events, store.snapshot().events);
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    store.write_latest();  // no change since: the same file stays
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    store.record(bounty(51));
  }
  PortfolioStore restarted;
  ASSERT_TRUE(restarted.load(file));
  ASSERT_EQ(restarted.snapshot().events.size(), 51u);
  EXPECT_EQ(std::get<PortfolioBounty>(restarted.snapshot().events.front()).timestamp, 51u);
}

// Before a file is set, events stay in memory only.
TEST(PortfolioStoreMemory, NoFileBeforeLoad) {
  PortfolioStore store;
  store.record(bounty(1));
  store.record(bounty(2));
  const auto events = store.snapshot().events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<PortfolioBounty>(events[0]).timestamp, 2u);
}

// Integer amounts are read as floats, as the file's writers may leave them.
TEST(PortfolioParse, IntegerAmountsAccepted) {
  auto h = services::parse_portfolio_history(
      R"({"events":[{"type":"bounty","amount_usdc":3,"from_agent":"a","conversation_id":"b","timestamp":1}]})");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(std::get<PortfolioBounty>(h->events.at(0)).amount_usdc, 3.0);
  auto bad = services::parse_portfolio_history(R"({"events":[{"type":"bounty","amount_usdc":3}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), R"(portfolio history event 0: "from_agent" is missing or not a text)");
}

}  // namespace
