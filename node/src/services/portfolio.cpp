/*
 * Keeps a bounded, newest-first history of swaps and bounties in memory and mirrors it to a JSON
 * file. load fills the history from the file, record changes only memory and raises a version, and
 * write_latest saves when that version differs from the one last written. Two mutexes divide the
 * work: mutex_ guards the state and is not held during the file write, write_mutex_ lets one
 * writer run at a time. A file that could not be read or parsed is renamed before anything is
 * written in its place.
 */
#include "services/portfolio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "base/log.hpp"

namespace services {

namespace {

using nlohmann::ordered_json;

const base::Logger kLog{"pellum_node::services"};

// The keys written here are the ones parse_event reads back, so a renamed key makes existing files
// unreadable. ordered_json keeps them in the order of assignment.
ordered_json event_json(const PortfolioEvent& event) {
  ordered_json j;
  if (const auto* s = std::get_if<PortfolioSwap>(&event)) {
    j["type"] = "swap";
    j["input_mint"] = s->input_mint;
    j["output_mint"] = s->output_mint;
    j["input_amount"] = s->input_amount;
    j["output_amount"] = s->output_amount;
    j["txid"] = s->txid;
    j["timestamp"] = s->timestamp;
  } else {
    const auto& b = std::get<PortfolioBounty>(event);
    j["type"] = "bounty";
    j["amount_usdc"] = b.amount_usdc;
    j["from_agent"] = b.from_agent;
    j["conversation_id"] = b.conversation_id;
    j["timestamp"] = b.timestamp;
  }
  return j;
}

ordered_json history_json(const PortfolioHistory& history) {
  ordered_json events = ordered_json::array();
  for (const auto& e : history.events) events.push_back(event_json(e));
  ordered_json j;
  j["events"] = std::move(events);
  return j;
}

// Reads the fields of one event, keeping the first complaint so a bad file
// says which key was wrong.
class FieldReader {
 public:
  // Keeps a reference only, so the JSON value must outlive the reader.
  explicit FieldReader(const nlohmann::json& j) : j_(j) {}

  // On a missing or mistyped key the getters return an empty or zero value and carry on; the
  // result counts only once error() has been found empty.
  std::string text(const char* key) {
    auto it = j_.find(key);
    if (it != j_.end() && it->is_string()) return it->get<std::string>();
    complain(key, "a text");
    return {};
  }
  double number(const char* key) {
    auto it = j_.find(key);
    if (it != j_.end() && it->is_number()) return it->get<double>();
    complain(key, "a number");
    return 0;
  }
  std::uint64_t unsigned_integer(const char* key) {
    auto it = j_.find(key);
    // The JSON parser stores non-negative integers as unsigned, so 5 passes, while -5 and 5.0 are
    // refused.
    if (it != j_.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    complain(key, "an unsigned integer");
    return 0;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void complain(const char* key, const char* what) {
    if (!error_) error_ = fmt::format("\"{}\" is missing or not {}", key, what);
  }
  const nlohmann::json& j_;
  std::optional<std::string> error_;
};

base::Result<PortfolioEvent> parse_event(const nlohmann::json& j) {
  if (!j.is_object()) return base::fail("an event is not an object");
  FieldReader r(j);
  const std::string type = r.text("type");
  // Checked before the type is compared, so a missing type is reported as such and not as an
  // unknown event type.
  if (r.error()) return base::fail(*r.error());
  PortfolioEvent event;
  if (type == "swap") {
    PortfolioSwap s;
    s.input_mint = r.text("input_mint");
    s.output_mint = r.text("output_mint");
    s.input_amount = r.number("input_amount");
    s.output_amount = r.number("output_amount");
    s.txid = r.text("txid");
    s.timestamp = r.unsigned_integer("timestamp");
    event = std::move(s);
  } else if (type == "bounty") {
    PortfolioBounty b;
    b.amount_usdc = r.number("amount_usdc");
    b.from_agent = r.text("from_agent");
    b.conversation_id = r.text("conversation_id");
    b.timestamp = r.unsigned_integer("timestamp");
    event = std::move(b);
  } else {
    return base::fail(fmt::format("unknown event type \"{}\"", type));
  }
  if (r.error()) return base::fail(*r.error());
  return event;
}

// Read at start-up on the node's thread: only a regular file, and a bounded
// one, so a FIFO or a device in its place cannot stop the start.
base::Result<std::string> read_whole(const std::filesystem::path& path) {
  auto text = base::read_regular_file(path, PortfolioStore::kMaxFileBytes);
  if (!text) return base::fail(fmt::format("cannot read {}", path.string()), std::move(text.error()));
  return text;
}

}  // namespace

// Compact form of the same document that the file holds indented. Both throw when a text is not
// valid UTF-8.
std::string portfolio_history_json(const PortfolioHistory& history) { return history_json(history).dump(); }

std::string portfolio_history_file_text(const PortfolioHistory& history) { return history_json(history).dump(2); }

base::Result<PortfolioHistory> parse_portfolio_history(std::string_view text) {
  // With exceptions turned off, bad syntax comes back as a discarded value.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::fail("portfolio history is not JSON");
  if (!doc.is_object()) return base::fail("portfolio history is not a JSON object");
  auto events = doc.find("events");
  if (events == doc.end() || !events->is_array()) return base::fail("portfolio history has no \"events\" list");
  PortfolioHistory history;
  history.events.reserve(events->size());
  for (std::size_t i = 0; i < events->size(); ++i) {
    auto event = parse_event((*events)[i]);
    // One bad event rejects the whole history, so a partial list is never returned; the index in
    // the message counts from 0.
    if (!event) return base::fail(fmt::format("portfolio history event {}", i), std::move(event.error()));
    history.events.push_back(std::move(*event));
  }
  return history;
}

// Belongs before the first record, since a successful load replaces the history in memory. It
// leaves version_ alone, so loading by itself makes no write due. On failure the history stays as
// it was and the file is marked for move_aside_locked.
base::Status PortfolioStore::load(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    path_ = path;
    unreadable_file_ = false;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};  // no file yet: an empty history
  auto text = read_whole(path);
  // A failed read and a failed parse end in the same error path, so either one marks the file
  // unreadable.
  auto history = text ? parse_portfolio_history(*text) : base::Result<PortfolioHistory>(std::unexpected(text.error()));
  std::lock_guard lock(mutex_);
  if (!history) {
    unreadable_file_ = true;
    return base::fail(std::move(history.error()));
  }
  history_ = std::move(*history);
  return {};
}

void PortfolioStore::record(PortfolioEvent event) {
  std::lock_guard lock(mutex_);
  history_.events.insert(history_.events.begin(), std::move(event));
  // New events go in at the front, so cutting the tail drops the oldest. This also trims a longer
  // list that came from a file, as parsing sets no limit on the count.
  if (history_.events.size() > PortfolioHistory::kMaxEvents) history_.events.resize(PortfolioHistory::kMaxEvents);
  ++version_;
}

void PortfolioStore::write_latest() {
  // Held to the end, so that a slower writer with an older copy cannot overwrite a newer file. It
  // is taken before mutex_; taking them in the reverse order elsewhere could deadlock.
  std::lock_guard writing(write_mutex_);
  PortfolioHistory history;
  std::filesystem::path path;
  std::uint64_t version = 0;
  {
    // Only the copy is made under the lock the recorder takes: the node
    // loop records while the file is written.
    std::lock_guard lock(mutex_);
    // Without a path, as before any load, there is nowhere to write and the history stays in
    // memory.
    if (path_.empty() || version_ == written_version_) return;
    if (unreadable_file_ && !move_aside_locked()) return;
    history = history_;
    path = path_;
    // The version belongs to the copy. If 7 is copied and an event recorded during the write makes
    // it 8, 7 is noted as written and the next call writes again.
    version = version_;
  }
  std::string text;
  try {
    text = portfolio_history_file_text(history);
  } catch (const std::exception& e) {  // text that is not UTF-8
    kLog.warn("portfolio: cannot serialise the history: {}", e.what());
    return;
  }
  // A failure leaves written_version_ unchanged, so the next call tries again even if nothing new
  // was recorded.
  if (auto st = base::write_file_atomically(path, text); !st) {
    kLog.warn("portfolio: cannot write {}: {}", path.string(), st.error().to_string());
    return;
  }
  std::lock_guard lock(mutex_);
  written_version_ = version;
}

// Saves events recorded since the last successful write; when there are none, write_latest returns
// at once.
PortfolioStore::~PortfolioStore() { write_latest(); }

PortfolioHistory PortfolioStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return history_;
}

// The caller holds mutex_, as this reads path_ and clears unreadable_file_. True means the path is
// free for a new file. False leaves the flag set, so write_latest gives up without touching the
// old file and tries the move again next time.
bool PortfolioStore::move_aside_locked() {
  // The name says when it was set aside; a counter settles a second one in
  // the same second. RENAME_NOREPLACE keeps any earlier one intact.
  const std::uint64_t secs = static_cast<std::uint64_t>(::time(nullptr));
  int err = 0;
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path aside = path_;
    // With secs 50 the names tried are ".unreadable-50", then ".unreadable-50-1" up to
    // ".unreadable-50-99", each appended to the full file name.
    aside += n == 0 ? fmt::format(".unreadable-{}", secs) : fmt::format(".unreadable-{}-{}", secs, n);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      kLog.warn("portfolio: unreadable history file {} moved aside to {}", path_.string(), aside.string());
      unreadable_file_ = false;
      return true;
    }
    err = errno;
    if (err == ENOENT) {  // gone meanwhile: nothing left to keep
      unreadable_file_ = false;
      return true;
    }
    // Only a name already taken is worth another try; other errors would not change with the
    // suffix.
    if (err != EEXIST) break;
  }
  kLog.warn("portfolio: cannot move unreadable history file {} aside ({}); recording in memory only",
            path_.string(), base::os_error_text(err));
  return false;
}

}  // namespace services
