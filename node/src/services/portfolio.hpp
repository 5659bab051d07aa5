// The agent's portfolio history: the events the node records about its own
// holdings (bounties paid to it, swaps), newest first, kept in memory and in
// one JSON file that is rewritten whole after it changes.
//
//   services::PortfolioStore store;
//   store.load(log_dir / "portfolio_history.json");   // once, at start-up
//   store.record(services::PortfolioBounty{2.5, from_hex, conv_hex, now});
//   store.write_latest();                             // on a blocking thread
//   std::string body = services::portfolio_history_json(store.snapshot());
//
// Any peer can make the node record bounties, as fast as it may gossip, and
// the file is a few hundred KiB: recording touches memory only, and the
// writes are coalesced (coalesced_writer.hpp), so the disk sees a few whole
// files a second at most however fast the events come.
//
// A file that exists but does not read back as a history is left untouched
// at load and renamed aside (never overwritten) before the first write.
#pragma once

#include <chrono>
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

  // Puts `event` first and keeps the newest kMaxEvents, in memory. Never
  // fails; `write_latest` takes it to the file.
  void record(PortfolioEvent event);

  // Rewrites the file durably with the history as it is now, when a file is
  // set and something changed since the last write. Blocks on the disk;
  // writes never overlap, and a failure is logged and leaves memory as it
  // is, for the next write to try again.
  void write_latest();

  // Whatever was recorded and not yet written is written. The node's
  // process ends without destroying the store: its stop calls
  // `write_latest` instead (api::ApiState::finish_writes).
  ~PortfolioStore();

  // The least time between the starts of two writes of the file.
  static constexpr std::chrono::milliseconds kWriteSpacing{500};

  PortfolioHistory snapshot() const;

  // A history file larger than this is not read (the node writes at most
  // kMaxEvents events, a few hundred KiB); it counts as unreadable.
  static constexpr std::size_t kMaxFileBytes = base::kMaxReadBackBytes;

 private:
  // Renames the unreadable file to a free name beside it; false when that
  // failed (the file must then not be written).
  bool move_aside_locked();

  std::mutex write_mutex_;  // held through a write, taken before `mutex_`
  mutable std::mutex mutex_;
  PortfolioHistory history_;
  std::uint64_t version_ = 0;          // counts the changes recorded
  std::uint64_t written_version_ = 0;  // the last version that reached the file
  std::filesystem::path path_;
  bool unreadable_file_ = false;
};

}  // namespace services
