// The agent's portfolio history: the events the node records about its own
// holdings (bounties paid to it, swaps), newest first, kept in memory and in
// one JSON file that is rewritten whole on every recorded event.
//
//   services::PortfolioStore store;
//   store.load(log_dir / "portfolio_history.json");   // once, at start-up
//   store.record(services::PortfolioBounty{2.5, from_hex, conv_hex, now});
//   std::string body = services::portfolio_history_json(store.snapshot());
//
// A file that exists but does not read back as a history is left untouched
// at load and renamed aside (never overwritten) before the first write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/durable_file.hpp"
#include "base/error.hpp"

namespace services {

struct PortfolioSwap {
  std::string input_mint;
  std::string output_mint;
  double input_amount = 0;
  double output_amount = 0;
  std::string txid;
  std::uint64_t timestamp = 0;  // Unix seconds
  bool operator==(const PortfolioSwap&) const = default;
};

struct PortfolioBounty {
  double amount_usdc = 0;     // whole USDC
  std::string from_agent;     // 64 lowercase hex digits
  std::string conversation_id;  // 32 lowercase hex digits
  std::uint64_t timestamp = 0;  // Unix seconds
  bool operator==(const PortfolioBounty&) const = default;
};

using PortfolioEvent = std::variant<PortfolioSwap, PortfolioBounty>;

struct PortfolioHistory {
  std::vector<PortfolioEvent> events;  // newest first

  // What every recording leaves at most.
  static constexpr std::size_t kMaxEvents = 1000;
};

// {"events":[...]} in compact form, each event's "type" first.
std::string portfolio_history_json(const PortfolioHistory& history);
// The same with two-space indentation: the file's form.
std::string portfolio_history_file_text(const PortfolioHistory& history);
// Reads either form back; an event of an unknown "type" or lacking a key is
// an error for the whole history.
base::Result<PortfolioHistory> parse_portfolio_history(std::string_view text);

// The history and the file behind it, safe for concurrent use.
class PortfolioStore {
 public:
  // Sets the file and loads it. A missing file is an empty history; a file
  // that cannot be read or parsed leaves the history empty, returns the
  // error and is moved aside before the first write.
  base::Status load(const std::filesystem::path& path);

  // Puts `event` first, keeps the newest kMaxEvents, and rewrites the file
  // durably when one is set. Never fails: memory keeps the event whatever
  // happens to the file.
  void record(PortfolioEvent event);

  PortfolioHistory snapshot() const;

  // A history file larger than this is not read (the node writes at most
  // kMaxEvents events, a few hundred KiB); it counts as unreadable.
  static constexpr std::size_t kMaxFileBytes = base::kMaxReadBackBytes;

 private:
  // Renames the unreadable file to a free name beside it; false when that
  // failed (the file must then not be written).
  bool move_aside_locked();

  mutable std::mutex mutex_;  // held from an update until its file is written
  PortfolioHistory history_;
  std::filesystem::path path_;
  bool unreadable_file_ = false;
};

}  // namespace services
