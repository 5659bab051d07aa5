// EnvelopeLogger: the per-epoch log of every envelope the node accepted or
// sent, and the Merkle root over it that the epoch's behaviour batch carries.
//
// Records go to "pellum-epoch-NNNNNN.cbor" in the log directory: a plain
// sequence of records, each the CBOR length as 4 bytes little-endian, then
// the envelope's CBOR form. The leaf of a record is hash_merkle_leaf of its
// CBOR bytes. The file is the durable record, so records wait in memory only
// briefly: the buffer is written out once it holds kWriteThreshold bytes,
// and the node flushes it every second, at the epoch boundary and on exit.
// The leaves are not kept: each is folded into the root as it comes
// (MerkleAccumulator, a fixed 2 KiB however many records the day holds), so
// a day of the smallest envelopes strangers can send costs no memory. Beside
// each file,
// "pellum-epoch-NNNNNN.paths" holds one byte a record: how it was taken.
//
// The bounds bound the disk, not the mesh: an envelope the gate took is
// handled whatever they say, and only its record is left out when the day,
// a share of it (LogShares) or the disk's free-space floor has no room. What
// is left out is counted, said at most once a minute per bound
// (left_out_lines), and its nonce mark kept in UnloggedMarks so that a
// restart does not take it twice. The batch root covers the file: a record
// left out has no leaf.
//
//   EnvelopeLogger log(dir, epoch, limits);
//   auto found = log.recover(since);              // at start
//   auto leaf = log.log(envelope, LogPath::gossip, LogFrom{peer, address});
//   log.flush();                                  // once a second
//   for (auto& l : log.left_out_lines(now)) warn(l);
//   auto ended = log.advance_epoch(epoch + 1);    // writes what is left
//   batch.finalize(agent, slot, ended->root);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "core/log_shares.hpp"
#include "core/unlogged_marks.hpp"
#include "protocol/envelope.hpp"
#include "protocol/hash.hpp"

namespace node {

// The system calls the logger appends with, as POSIX names them (-1 and
// errno on failure). The node uses the system's own; tests hand in one that
// fails the n-th call of a kind.
class LogFileOps {
 public:
  virtual ~LogFileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t pread(int fd, void* data, size_t size, off_t offset) = 0;
  // Only for the bytes recovery moves out of the day's file, which must be
  // on the disk before the file is cut.
  virtual int fsync(int fd) { return ::fsync(fd); }
  // The slots of the unlogged marks' ring, and the disk's free space.
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
  }
  virtual int statvfs(const char* path, struct statvfs* out) { return ::statvfs(path, out); }
};
std::shared_ptr<LogFileOps> system_log_file_ops();

// How a logged envelope came to be in the log: what the restart needs to
// mark its nonce again as the gate did. Kept beside the day's file, one byte
// a record, in "pellum-epoch-NNNNNN.paths"; the log file itself stays the
// plain sequence of records outside tools and the batch root read.
enum class LogPath : uint8_t {
  unknown = '?',    // no byte beside the record (a crash between the writes)
  gossip = 'g',     // taken from the mesh: a BEACON's nonce in the BEACON class
  bilateral = 'b',  // taken as a bilateral request
  sent = 's',       // sent by this node, for itself or a hosted agent
};

// Where an envelope taken from the mesh came from, for its sources' shares of
// the day's log: the peer that brought it and the address that peer
// connected from (none through a relay).
struct LogFrom {
  const p2p::PeerId& peer;
  std::optional<boost::asio::ip::address> address;
};

// What an ending epoch's file comes to: the root over its records' leaves,
// in file order, and how many there are.
struct EpochLogRoot {
  protocol::hash::Digest root{};
  uint64_t records = 0;
  bool operator==(const EpochLogRoot&) const = default;
};

// The bound that left a record out of the day's file.
enum class LogBound : uint8_t { day, sender, peer, address, disk };
inline constexpr size_t kLogBounds = 5;

// What one line says of the records a bound left out since its last line.
struct LeftOut {
  LogBound bound;
  uint64_t records = 0;
  uint64_t bytes = 0;
  // Since the line before; none for the first line.
  std::optional<std::chrono::steady_clock::duration> since_last;
};
std::string describe(const LeftOut& l, const LogShareLimits& limits);

struct LoggedEnvelope {
  protocol::Envelope envelope;
  LogPath path = LogPath::unknown;
};

// What start-up found in the current epoch's file (EnvelopeLogger::recover).
struct LogRecovery {
  bool found = false;        // the file exists
  uint64_t kept_bytes = 0;   // its whole records
  uint64_t cut_bytes = 0;    // the tail after them, moved out of the file
  uint64_t records = 0;      // whole records kept: the epoch's leaves so far
  // Where the cut tail went, byte for byte (its paths bytes beside it, under
  // the same suffix of the paths file's name).
  std::optional<std::filesystem::path> cut_to;
  // Why the tail could not be copied out (a full disk, a folder that cannot
  // be written): the file was set aside whole instead, at `damaged_at`.
  std::optional<base::Error> cut_failed;
  // Damage no interrupted append leaves: the file was renamed to this name
  // whole, and the epoch goes on in a fresh file. `damaged_at` is the offset
  // from which the records no longer read as the node wrote them.
  std::optional<std::filesystem::path> set_aside;
  uint64_t damaged_at = 0;
  // Whole records read in the bytes moved out, the cut tail or the file set
  // aside (past the damage too), whose envelopes are in `recent`.
  uint64_t moved_records = 0;
  // The envelopes whose nonce marks the restart needs, oldest first: those
  // of the kept records after the last one whose timestamp is before the
  // `since` bound, then those of whole records in the bytes moved out that
  // are stamped at or after it (records that do not decode left out).
  std::vector<LoggedEnvelope> recent;
};

// Called by recover() for each record that stays in the day's file and
// decodes, oldest first, with its path: what the day's batch is rebuilt from.
using KeptRecordVisitor = std::function<void(const LoggedEnvelope&)>;

class EnvelopeLogger {
 public:
  using Leaf = protocol::hash::Digest;

  // Touches nothing on disk. The shares bound what the gate lets into the
  // day's file.
  EnvelopeLogger(std::filesystem::path log_dir, uint64_t epoch, LogShareLimits limits = {},
                 std::shared_ptr<LogFileOps> ops = system_log_file_ops());

  // The buffer is written out as soon as it holds this much.
  static constexpr size_t kWriteThreshold = 64 * 1024;

  using Clock = std::chrono::steady_clock;
  // How often the disk's free space is read (statvfs), at most.
  static constexpr Clock::duration kDiskCheckEvery = std::chrono::seconds(1);
  // How often each bound's left-out records are said, at most.
  static constexpr Clock::duration kLeftOutLineEvery = std::chrono::minutes(1);

  // Encodes an envelope the node sent and buffers it; returns its leaf, or
  // the encoder's error (nothing is recorded then). The shares do not bind
  // what the node sends (it counts in the day); the disk's floor does, and
  // a record left out for it has no leaf.
  base::Result<std::optional<Leaf>> log(const protocol::Envelope& envelope, LogPath path);
  // The same for an envelope the gate took from the mesh: written when the
  // day, its sender's, its peer's and its address's shares and the disk all
  // have room; else left out (no leaf, not an error), counted and its nonce
  // mark kept.
  base::Result<std::optional<Leaf>> log(const protocol::Envelope& envelope, LogPath path, const LogFrom& from);
  // Buffers one already-encoded envelope, and writes the buffer out when it
  // reached kWriteThreshold. A failing write keeps the buffer; the next
  // flush() reports the failure, and writes on a full buffer wait for a
  // flush() that succeeds, so a full disk costs no write per envelope.
  // Nothing when the disk is at its floor.
  std::optional<Leaf> log_encoded(base::ByteView cbor, LogPath path);

  // The lines due on the records left out: one per bound that left some out
  // since its last line, at most one a kLeftOutLineEvery per bound.
  std::vector<LeftOut> left_out_lines(Clock::time_point now = Clock::now());
  // Records left out today (all bounds), for tests and the lines.
  uint64_t left_out_records() const { return left_out_today_; }
  // The nonce marks of the records left out.
  UnloggedMarks& unlogged() { return unlogged_; }
  // The clock of the disk checks (tests move it by hand).
  void set_clock(Clock::time_point (*clock)()) { clock_ = clock; }

  // Appends the buffered records to the current epoch's file (creating the
  // directory and the file when missing) and empties the buffer. Nothing is
  // written for an empty buffer. A write that fails part-way cuts the file
  // back to its length before the write, so the file stays a clean sequence
  // of records and the buffer is kept whole for the next attempt. Once the
  // whole buffer is written the records are in the file: a failing close is
  // reported, but the buffer is emptied all the same, since writing it again
  // would put each record in the file twice and the file would no longer
  // match the root.
  base::Status flush();

  // Flushes, then hands out the ending epoch's root and moves to `epoch`.
  // On failure nothing changes.
  base::Result<EpochLogRoot> advance_epoch(uint64_t epoch);

  // At start, before anything is logged: reads the current epoch's file,
  // when there is one, and folds its records' leaves in as the epoch's first,
  // so the batch root covers the whole file however often the node started.
  //
  // Only what one interrupted append can leave is cut: a last record cut
  // short (its length no more than a record the node writes, running past
  // the end of the file) or zero bytes a crashed file system left past the
  // last write, each after a record that decodes. Appending after such a
  // tail would make everything later unreadable. A torn write and a length
  // damaged near the end (a flipped bit, a bad sector) look alike, so the
  // tail is never dropped: it is first written, synced, to
  // "pellum-epoch-NNNNNN.cbor.cut" (".cut.1", ... when taken) with its
  // paths bytes in "pellum-epoch-NNNNNN.paths.cut", and only then cut off
  // (when the copy cannot be written, the file is set aside whole instead).
  // A record that frames but does not decode (a type a later version adds)
  // is a whole record and is kept. Anything else is damage (a length
  // flipped in the middle, a length far past the end): the file is renamed
  // whole to "pellum-epoch-NNNNNN.cbor.damaged" (".1", ".2", ... when
  // taken) with the paths beside it, and the epoch goes on in a fresh file.
  // No byte the node wrote is ever removed.
  //
  // The bytes moved out are read for whole records past the damage (a
  // record is recognised by its CBOR reading back to exactly its bytes and
  // by its signature), so that their nonces are marked again too.
  //
  // Returns what it kept, cut or set aside, and the envelopes `recent`
  // describes. The kept records are framed by their lengths from the start
  // and hashed; their end is decoded for the marks, at most kRecoverWindow
  // records of it, so memory stays bounded whatever the file holds. With
  // `kept`, every kept record is decoded once more, in order, and handed to
  // it.
  base::Result<LogRecovery> recover(uint64_t since_micros, const KeptRecordVisitor& kept = {});
  static constexpr size_t kRecoverWindow = 1 << 18;
  // The bytes a search for the next whole record may decode in vain, in
  // all: damage can land in a payload full of what looks like records.
  static constexpr uint64_t kResyncBudget = 256ull << 20;

  // The same envelopes from an earlier epoch's file, which is only read:
  // the restart's nonce marks reach back across midnight. None without it.
  base::Result<std::vector<LoggedEnvelope>> recent_of(uint64_t epoch, uint64_t since_micros) const;

  // Above the longest record the node writes (an envelope its API built
  // around a payload of the largest size, header fields and signature on
  // top): a cut-short record at the end that claims more is damage.
  static constexpr uint64_t kMaxRecordSize = 2 * protocol::kMaxEnvelopeSize;

  static std::string file_name(uint64_t epoch);
  static std::string paths_name(uint64_t epoch);
  std::filesystem::path file_path() const { return log_dir_ / file_name(epoch_); }
  std::filesystem::path paths_path() const { return log_dir_ / paths_name(epoch_); }

  uint64_t epoch() const { return epoch_; }
  // The day's shares of the file: the gate charges what it takes, the
  // logger what the node sends; a new epoch or a recovery starts them anew.
  LogShares& shares() { return shares_; }
  // The records logged this epoch, written or not, and the root over them
  // so far (what advance_epoch would give now).
  uint64_t leaf_count() const { return tree_.count(); }
  Leaf root() const { return tree_.root(); }
  // The leaf of the latest record this epoch, none before the first.
  std::optional<Leaf> last_leaf() const { return last_leaf_; }
  // The records not yet written.
  const base::Bytes& buffer() const { return buffer_; }
  bool has_buffered() const { return !buffer_.empty(); }

 private:
  // Appends the whole buffer to the epoch's file, or cuts the file back.
  struct Append {
    bool written = false;  // the whole buffer is in the file
    base::Status status;   // any failure, also one after the write
  };
  Append append_buffer() const;
  // Appends the buffered records' paths beside the file, first bringing
  // the paths file to one byte a record already in the log.
  base::Status append_paths() const;
  // Whether the disk has room for `bytes` above its floor; the room is
  // taken when so and `take`.
  bool disk_room(uint64_t bytes, bool take = true);
  void leave_out(LogBound bound, uint64_t bytes);

  struct Tally {
    uint64_t records = 0;
    uint64_t bytes = 0;
    std::optional<Clock::time_point> last_line;
  };

  std::filesystem::path log_dir_;
  std::shared_ptr<LogFileOps> ops_;
  // Every record logged in the current epoch, written or not, folded into
  // the root as it came.
  protocol::hash::MerkleAccumulator tree_;
  std::optional<Leaf> last_leaf_;
  base::Bytes buffer_;  // records not yet written
  std::vector<uint8_t> paths_;  // a LogPath per record in buffer_
  uint64_t file_records_ = 0;   // records in the epoch's file
  LogShares shares_;
  UnloggedMarks unlogged_;
  uint64_t disk_floor_ = 0;  // 0: the free space is not checked
  std::optional<Clock::time_point> disk_checked_;
  uint64_t disk_room_ = 0;   // bytes above the floor at the last check, less what was taken since
  Clock::time_point (*clock_)() = &Clock::now;
  std::array<Tally, kLogBounds> left_out_{};
  uint64_t left_out_today_ = 0;
  bool write_failing_ = false;  // the last write failed; only flush() retries
  uint64_t epoch_;
};

}  // namespace node
