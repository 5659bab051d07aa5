// UnloggedMarks: the nonce marks of envelopes the node took without writing
// their records.
//
// The envelope log's bounds may leave a taken envelope's record out (the
// day's log or a source's share is full, the disk is at its floor), but the
// node still delivered and relayed it. After a restart the nonce marks are
// rebuilt from the log, which lacks these; a peer that answers the restarted
// node's gossip requests with such an envelope, or replays it on purpose,
// would have it taken a second time. So each left-out envelope's mark
// (sender, nonce, timestamp, class) goes to a small ring file beside the
// logs, "pellum-unlogged.marks", written with the log's flush and read back
// at start.
//
// Only marks an envelope could still be replayed against matter: one that
// passes the clock check after a restart was taken a few clock tolerances
// ago at most, so the ring keeps the latest kSlots marks and no more. The
// file is kSlots fixed slots of kSlotBytes bytes, each with its sequence
// number and a check value, so a slot torn by a crash is skipped and the
// ring goes on after the highest sequence number found.
//
//   UnloggedMarks marks(dir, ops);
//   auto back = marks.recover(since);     // at start, before any add
//   marks.add({sender, nonce, timestamp, beacon_class});
//   marks.flush();                        // with the log's flush
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "core/peer_state.hpp"

namespace node {

class LogFileOps;

struct UnloggedMark {
  AgentId sender{};
  uint64_t nonce = 0;
  uint64_t timestamp = 0;     // the envelope's own, in Unix microseconds
  bool beacon_class = false;  // a BEACON taken from the mesh: its own nonce class
};

class UnloggedMarks {
 public:
  static constexpr size_t kSlots = 1 << 16;
  static constexpr size_t kSlotBytes = 64;
  static constexpr const char* kFileName = "pellum-unlogged.marks";

  UnloggedMarks(std::filesystem::path dir, std::shared_ptr<LogFileOps> ops);

  // Keeps the mark for the next flush; past kSlots waiting, the oldest go
  // (the ring would write over them anyway).
  void add(const UnloggedMark& mark);
  // Writes the waiting marks into their slots. On failure they stay waiting.
  base::Status flush();
  // Reads the file back: the marks stamped at `since_micros` or later,
  // oldest first; the ring goes on after the last one written. No file: none.
  base::Result<std::vector<UnloggedMark>> recover(uint64_t since_micros);

  size_t waiting() const { return waiting_.size(); }
  std::filesystem::path file_path() const { return dir_ / kFileName; }

 private:
  struct Waiting {
    uint64_t seq;
    UnloggedMark mark;
  };
  std::filesystem::path dir_;
  std::shared_ptr<LogFileOps> ops_;
  std::vector<Waiting> waiting_;  // oldest first, consecutive sequence numbers
  uint64_t next_seq_ = 1;
};

}  // namespace node
