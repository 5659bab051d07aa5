#include "core/envelope_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <fmt/format.h>
#include <system_error>

namespace node {

namespace {

class SystemLogFileOps final : public LogFileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int close(int fd) override { return ::close(fd); }
  ssize_t pread(int fd, void* data, size_t size, off_t offset) override { return ::pread(fd, data, size, offset); }
};

}  // namespace

std::shared_ptr<LogFileOps> system_log_file_ops() {
  static const auto ops = std::make_shared<SystemLogFileOps>();
  return ops;
}

namespace {

// The write of a full buffer is an early flush: a failure keeps the buffer
// whole and marks the writes failing, and the node's timed flush() retries
// the write and logs its failure, so the envelope's caller has nothing to do.
void leave_to_timed_flush(const base::Status&) {}

}  // namespace

EnvelopeLogger::EnvelopeLogger(std::filesystem::path log_dir, uint64_t epoch, LogShareLimits limits,
                               std::shared_ptr<LogFileOps> ops)
    : log_dir_(std::move(log_dir)),
      ops_(std::move(ops)),
      shares_(limits),
      unlogged_(log_dir_, ops_),
      disk_floor_(limits.disk_floor_bytes),
      epoch_(epoch) {}

std::string EnvelopeLogger::file_name(uint64_t epoch) { return fmt::format("pellum-epoch-{:06}.cbor", epoch); }
std::string EnvelopeLogger::paths_name(uint64_t epoch) { return fmt::format("pellum-epoch-{:06}.paths", epoch); }

base::Result<std::optional<EnvelopeLogger::Leaf>> EnvelopeLogger::log(const protocol::Envelope& envelope,
                                                                      LogPath path) {
  auto cbor = envelope.to_cbor();
  if (!cbor) return base::fail(cbor.error().to_error());
  return log_encoded(*cbor, path);
}

base::Result<std::optional<EnvelopeLogger::Leaf>> EnvelopeLogger::log(const protocol::Envelope& envelope,
                                                                      LogPath path, const LogFrom& from) {
  auto cbor = envelope.to_cbor();
  if (!cbor) return base::fail(cbor.error().to_error());
  const uint64_t bytes = 4 + cbor->size();
  // The disk first, without taking its room: a record the disk cannot hold
  // charges no source's share.
  std::optional<LogBound> out;
  if (!disk_room(bytes, /*take=*/false)) {
    out = LogBound::disk;
  } else {
    switch (shares_.take(envelope.sender, from.peer, from.address, bytes)) {
      case LogShares::Over::none:
        break;
      case LogShares::Over::day:
        out = LogBound::day;
        break;
      case LogShares::Over::sender:
        out = LogBound::sender;
        break;
      case LogShares::Over::peer:
        out = LogBound::peer;
        break;
      case LogShares::Over::address:
        out = LogBound::address;
        break;
    }
  }
  if (!out) {
    if (auto leaf = log_encoded(*cbor, path)) return leaf;
  } else {
    leave_out(*out, bytes);
  }
  // The gate marked its nonce: the restart marks it again from here, as it
  // does from the file for records written.
  const bool beacon_class = envelope.msg_type == protocol::MsgType::BEACON && path == LogPath::gossip;
  unlogged_.add(UnloggedMark{envelope.sender, envelope.nonce, envelope.timestamp, beacon_class});
  return std::nullopt;
}

std::optional<EnvelopeLogger::Leaf> EnvelopeLogger::log_encoded(base::ByteView cbor, LogPath path) {
  const uint64_t bytes = 4 + cbor.size();
  if (!disk_room(bytes)) {
    leave_out(LogBound::disk, bytes);
    return std::nullopt;
  }
  Leaf leaf = protocol::hash::hash_merkle_leaf(cbor);
  auto len = static_cast<uint32_t>(cbor.size());
  if (buffer_.capacity() == 0) buffer_.reserve(kWriteThreshold + 4 + cbor.size());
  for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<uint8_t>(len >> (8 * i)));
  buffer_.insert(buffer_.end(), cbor.begin(), cbor.end());
  tree_.add(leaf);
  last_leaf_ = leaf;
  paths_.push_back(static_cast<uint8_t>(path));
  if (path == LogPath::sent) shares_.add_own(bytes);
  if (buffer_.size() >= kWriteThreshold && !write_failing_) leave_to_timed_flush(flush());
  return leaf;
}

bool EnvelopeLogger::disk_room(uint64_t bytes, bool take) {
  if (disk_floor_ == 0) return true;
  const Clock::time_point now = clock_();
  if (!disk_checked_ || now - *disk_checked_ >= kDiskCheckEvery) {
    // The log directory, or the nearest folder above it that exists (the
    // first flush creates it).
    std::filesystem::path at = log_dir_.empty() ? std::filesystem::path(".") : log_dir_;
    struct statvfs vfs {};
    int rc = -1;
    for (int up = 0; up < 64; ++up) {
      rc = ops_->statvfs(at.c_str(), &vfs);
      if (rc == 0 || errno != ENOENT || !at.has_relative_path()) break;
      at = at.parent_path();
      if (at.empty()) at = ".";
    }
    // A file system that cannot say its free space is not bounded by it;
    // the check is tried again at the next interval.
    disk_checked_ = now;
    if (rc != 0) {
      disk_room_ = std::numeric_limits<uint64_t>::max();
    } else {
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      const uint64_t unit = vfs.f_frsize == 0 ? 1 : vfs.f_frsize;
      const uint64_t free = vfs.f_bavail > kMax / unit ? kMax : vfs.f_bavail * unit;
      // What waits in the buffer is not on the disk yet but will be.
      const uint64_t claimed = disk_floor_ > kMax - buffer_.size() ? kMax : disk_floor_ + buffer_.size();
      // Kept below kMax, which stands for a free space that could not be read.
      disk_room_ = free > claimed ? std::min(free - claimed, kMax - 1) : 0;
    }
  }
  if (bytes > disk_room_) return false;
  if (take && disk_room_ != std::numeric_limits<uint64_t>::max()) disk_room_ -= bytes;
  return true;
}

void EnvelopeLogger::leave_out(LogBound bound, uint64_t bytes) {
  Tally& t = left_out_[static_cast<size_t>(bound)];
  ++t.records;
  t.bytes += bytes;
  ++left_out_today_;
}

std::vector<LeftOut> EnvelopeLogger::left_out_lines(Clock::time_point now) {
  std::vector<LeftOut> out;
  for (size_t i = 0; i < kLogBounds; ++i) {
    Tally& t = left_out_[i];
    if (t.records == 0) continue;
    if (t.last_line && now - *t.last_line < kLeftOutLineEvery) continue;
    LeftOut line{static_cast<LogBound>(i), t.records, t.bytes, std::nullopt};
    if (t.last_line) line.since_last = now - *t.last_line;
    out.push_back(line);
    t.records = 0;
    t.bytes = 0;
    t.last_line = now;
  }
  return out;
}

std::string describe(const LeftOut& l, const LogShareLimits& limits) {
  std::string what;
  switch (l.bound) {
    case LogBound::day:
      what = fmt::format("the day's log is at its bound ({} bytes, --log-day-max)", limits.day_bytes);
      break;
    case LogBound::sender:
      what = fmt::format("their senders' shares of the day are full (--log-sender-share, {} bytes on an empty day)",
                         limits.sender_bytes);
      break;
    case LogBound::peer:
      what = fmt::format("the shares of the peers that brought them are full (--log-peer-share, {} bytes on an empty day)",
                         limits.peer_bytes);
      break;
    case LogBound::address:
      what = fmt::format(
          "the shares of the addresses they came from are full (--log-address-share, {} bytes on an empty day)",
          limits.address_bytes);
      break;
    case LogBound::disk:
      what = fmt::format("the disk is at its free-space floor ({} bytes, --log-free-floor)", limits.disk_floor_bytes);
      break;
  }
  std::string since =
      l.since_last ? fmt::format(" in the last {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(*l.since_last).count())
                   : std::string();
  return fmt::format(
      "{} envelope records ({} bytes) not written to the envelope log{}: {}; the envelopes were handled and relayed "
      "all the same",
      l.records, l.bytes, since, what);
}

namespace {

base::Error os_error(std::string what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

base::Status EnvelopeLogger::flush() {
  // The marks of what was left out go with every flush, whatever the file.
  auto marks = unlogged_.flush();
  if (buffer_.empty()) return marks;
  auto [written, st] = append_buffer();
  write_failing_ = !written;
  if (!written) return st;
  // The records are in the file; their paths only help a later restart, so
  // one that fails to be written is reported and the log goes on.
  auto paths = append_paths();
  file_records_ += paths_.size();
  buffer_.clear();  // keeps its storage for the next records
  paths_.clear();
  if (!st) return st;
  if (!paths) return paths;
  return marks;
}

EnvelopeLogger::Append EnvelopeLogger::append_buffer() const {
  auto failed = [](base::Error e) { return Append{false, base::fail(std::move(e))}; };
  std::error_code ec;
  std::filesystem::create_directories(log_dir_, ec);
  if (ec)
    return failed(base::Error(fmt::format("cannot create log directory {}: {}", log_dir_.string(), ec.message())));
  std::filesystem::path path = file_path();
  int fd = ops_->open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return failed(os_error(fmt::format("cannot open {}", path.string()), errno));
  struct stat st {};
  if (ops_->fstat(fd, &st) != 0) {
    int err = errno;
    ops_->close(fd);
    return failed(os_error(fmt::format("cannot stat {}", path.string()), err));
  }
  const off_t before = st.st_size;
  size_t done = 0;
  int err = 0;
  while (done < buffer_.size()) {
    ssize_t n = ops_->write(fd, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err != 0) {
    // Cut off the partial record so the next attempt appends to whole ones.
    if (done > 0 && ops_->ftruncate(fd, before) != 0) {
      int terr = errno;
      ops_->close(fd);
      return failed(base::Error(fmt::format("cannot write {}: {}; cutting it back to {} bytes failed too: {}",
                                            path.string(), std::strerror(err), before, std::strerror(terr))));
    }
    ops_->close(fd);
    return failed(os_error(fmt::format("cannot write {}", path.string()), err));
  }
  // Every byte went through write(): the records are in the file. A close
  // that fails now (as one on a network file system may) is worth a report,
  // but cannot be undone by writing the records a second time.
  if (ops_->close(fd) != 0)
    return Append{true, base::fail(os_error(fmt::format("records written to {}, but closing it failed", path.string()),
                                            errno))};
  return Append{true, {}};
}

base::Status EnvelopeLogger::append_paths() const {
  const std::filesystem::path path = paths_path();
  int fd = ops_->open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(os_error(fmt::format("cannot open {}", path.string()), errno));
  auto failed = [&](std::string what, int err) {
    ops_->close(fd);
    return base::fail(os_error(fmt::format("cannot {} {}", what, path.string()), err));
  };
  struct stat st {};
  if (ops_->fstat(fd, &st) != 0) return failed("stat", errno);
  // One byte a record already in the log, whatever an earlier failure left:
  // a byte too many is cut, a missing one is unknown.
  const auto have = static_cast<uint64_t>(st.st_size);
  if (have > file_records_ && ops_->ftruncate(fd, static_cast<off_t>(file_records_)) != 0) return failed("cut", errno);
  std::vector<uint8_t> out(have < file_records_ ? file_records_ - have : 0, static_cast<uint8_t>(LogPath::unknown));
  out.insert(out.end(), paths_.begin(), paths_.end());
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ops_->write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (ops_->close(fd) != 0) return base::fail(os_error(fmt::format("cannot close {}", path.string()), errno));
  return {};
}

namespace {

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool read_at(LogFileOps& ops, int fd, uint8_t* data, size_t size, off_t offset, int& err) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ops.pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file read front to back through one large block.
class BlockReader {
 public:
  BlockReader(LogFileOps& ops, int fd, uint64_t size) : ops_(ops), fd_(fd), size_(size), block_(1 << 20) {}
  // `n` bytes at `offset`, valid until the next call; null on a failed read.
  const uint8_t* at(uint64_t offset, size_t n, int& err) {
    if (n > block_.size()) {
      large_.resize(n);
      return read_at(ops_, fd_, large_.data(), n, static_cast<off_t>(offset), err) ? large_.data() : nullptr;
    }
    if (offset < block_at_ || offset + n > block_at_ + block_len_) {
      // Framing reads front to back, the newest records' marks back to
      // front: a miss behind the block reads the block that ends with the
      // bytes wanted, else walking back over small records would read a
      // whole block again for each.
      const bool behind = offset < block_at_;
      block_at_ = offset;
      if (behind) block_at_ = offset + n > block_.size() ? offset + n - block_.size() : 0;
      block_len_ = static_cast<size_t>(std::min<uint64_t>(block_.size(), size_ - block_at_));
      if (!read_at(ops_, fd_, block_.data(), block_len_, static_cast<off_t>(block_at_), err)) return nullptr;
    }
    return block_.data() + (offset - block_at_);
  }

 private:
  LogFileOps& ops_;
  int fd_;
  uint64_t size_;
  std::vector<uint8_t> block_;
  base::Bytes large_;
  uint64_t block_at_ = 0;  // file offset of block_[0]
  size_t block_len_ = 0;
};

struct Record {
  uint64_t offset = 0;
  uint32_t len = 0;
  uint64_t index = 0;  // among the file's records, for the byte beside it
};

// The last `capacity` records, oldest first.
class RecordRing {
 public:
  explicit RecordRing(size_t capacity) : capacity_(capacity) {}
  void push(Record r) {
    if (ring_.size() < capacity_) {
      ring_.push_back(r);
    } else {
      ring_[next_] = r;
      next_ = (next_ + 1) % capacity_;
    }
  }
  size_t size() const { return ring_.size(); }
  // i-th from the newest (0: the newest).
  const Record& from_end(size_t i) const {
    const size_t n = ring_.size();
    return ring_[(next_ + n - 1 - i) % n];
  }

 private:
  size_t capacity_;
  size_t next_ = 0;  // once full: the oldest entry, overwritten next
  std::vector<Record> ring_;
};

// A file framed by its lengths from the start.
struct Framing {
  uint64_t whole = 0;    // end of the last record that frames
  uint64_t records = 0;  // records of a length above zero
  // Zero-length records (4 zero bytes each: the node writes none) from here
  // to `whole`; a crashed file system can leave such zeros after the last
  // write. Zero records followed by a real one are damage.
  std::optional<uint64_t> zeros_from;
  std::optional<uint64_t> zeros_inside;  // where such a run before a real record starts
  // The length prefix of the bytes after `whole`, when all four are there.
  std::optional<uint64_t> remainder_len;
  std::optional<EnvelopeLogger::Leaf> last_leaf;  // of the last record that frames, when hashed
};

std::optional<Framing> frame(BlockReader& reader, uint64_t size, RecordRing& ring,
                             protocol::hash::MerkleAccumulator* tree, int& err) {
  Framing f;
  while (size - f.whole >= 4) {
    const uint8_t* p = reader.at(f.whole, 4, err);
    if (p == nullptr) return std::nullopt;
    const uint64_t len = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
    if (size - f.whole - 4 < len) {
      f.remainder_len = len;
      break;
    }
    if (len == 0) {
      if (!f.zeros_from) f.zeros_from = f.whole;
      f.whole += 4;
      continue;
    }
    if (f.zeros_from) {
      if (!f.zeros_inside) f.zeros_inside = f.zeros_from;
      f.zeros_from.reset();
    }
    if (tree != nullptr) {
      const uint8_t* body = reader.at(f.whole + 4, static_cast<size_t>(len), err);
      if (body == nullptr) return std::nullopt;
      f.last_leaf = protocol::hash::hash_merkle_leaf(base::ByteView(body, static_cast<size_t>(len)));
      tree->add(*f.last_leaf);
    }
    ring.push(Record{f.whole, static_cast<uint32_t>(len), f.records});
    ++f.records;
    f.whole += 4 + len;
  }
  return f;
}

// The bytes beside records [from, to) of a paths file; unknown past its end
// or without one.
std::vector<uint8_t> read_paths(LogFileOps& ops, const std::filesystem::path& path, uint64_t from, uint64_t to) {
  std::vector<uint8_t> out(static_cast<size_t>(to - from), static_cast<uint8_t>(LogPath::unknown));
  int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return out;
  struct stat st {};
  if (ops.fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > from) {
    const uint64_t n = std::min<uint64_t>(to, static_cast<uint64_t>(st.st_size)) - from;
    int err = 0;
    if (!read_at(ops, fd, out.data(), static_cast<size_t>(n), static_cast<off_t>(from), err))
      std::fill(out.begin(), out.end(), static_cast<uint8_t>(LogPath::unknown));
  }
  ops.close(fd);
  return out;
}

LogPath path_of(uint8_t byte) {
  switch (static_cast<LogPath>(byte)) {
    case LogPath::gossip:
    case LogPath::bilateral:
    case LogPath::sent:
      return static_cast<LogPath>(byte);
    default:
      return LogPath::unknown;
  }
}

// The envelopes at the end of the ring back to the last one stamped before
// `since`, oldest first. `newest_decodes` tells whether the newest record
// decodes.
struct Recent {
  std::vector<LoggedEnvelope> envelopes;
  bool newest_decodes = false;
};
std::optional<Recent> decode_recent(BlockReader& reader, const RecordRing& ring, LogFileOps& ops,
                                    const std::filesystem::path& paths, uint64_t since, int& err) {
  Recent out;
  if (ring.size() == 0) return out;
  const uint64_t first = ring.from_end(ring.size() - 1).index;
  const std::vector<uint8_t> beside = read_paths(ops, paths, first, ring.from_end(0).index + 1);
  std::vector<LoggedEnvelope> newest_first;
  for (size_t i = 0; i < ring.size(); ++i) {
    const Record& r = ring.from_end(i);
    const uint8_t* body = reader.at(r.offset + 4, r.len, err);
    if (body == nullptr) return std::nullopt;
    auto env = protocol::Envelope::from_cbor(base::ByteView(body, r.len));
    if (i == 0) out.newest_decodes = env.has_value();
    if (!env) continue;
    if (env->timestamp < since) break;
    newest_first.push_back(LoggedEnvelope{std::move(*env), path_of(beside[r.index - first])});
  }
  out.envelopes.assign(std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend()));
  return out;
}

// The bytes beside a file's records, read front to back; unknown past the
// end of the paths file, without one, or where it cannot be read.
class PathsReader {
 public:
  PathsReader(LogFileOps& ops, const std::filesystem::path& path) : ops_(ops) {
    fd_ = ops_.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    struct stat st {};
    if (fd_ >= 0 && ops_.fstat(fd_, &st) == 0) {
      size_ = static_cast<uint64_t>(st.st_size);
      reader_.emplace(ops_, fd_, size_);
    }
  }
  ~PathsReader() {
    if (fd_ >= 0) ops_.close(fd_);
  }
  PathsReader(const PathsReader&) = delete;
  PathsReader& operator=(const PathsReader&) = delete;
  uint64_t size() const { return size_; }
  LogPath at(uint64_t index) {
    if (!reader_ || index >= size_) return LogPath::unknown;
    int err = 0;
    const uint8_t* p = reader_->at(index, 1, err);
    return p == nullptr ? LogPath::unknown : path_of(*p);
  }

 private:
  LogFileOps& ops_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::optional<BlockReader> reader_;
};

uint64_t length_at(const uint8_t* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

// The envelope whose CBOR form is exactly the `len` bytes at `p`. The
// decoder ignores bytes after the array, so only a form that encodes back
// to the same bytes shows a record whose length is its own. Past damage a
// record is only believed with its signature too, so that bytes inside a
// payload that merely look like a record cannot mark nonces.
std::optional<protocol::Envelope> exact_envelope(const uint8_t* p, size_t len, bool signed_too) {
  // A definite array of twelve fields.
  if (len == 0 || p[0] != 0x8c) return std::nullopt;
  auto env = protocol::Envelope::from_cbor(base::ByteView(p, len));
  if (!env) return std::nullopt;
  auto back = env->to_cbor();
  if (!back || back->size() != len || !std::equal(back->begin(), back->end(), p)) return std::nullopt;
  if (signed_too && !env->signature_valid(env->sender)) return std::nullopt;
  return std::move(*env);
}

// Whole records in bytes the day's file gives up (a tail cut off, a file
// set aside), read past any damage: framed by their lengths while they read
// back exactly; where a length is wrong, the record behind it is still read
// by its CBOR, which says where it ends; where even that fails, every later
// offset is tried for a length and a signed envelope that fill it exactly.
// The paths bytes are taken as lining up while every record between two
// read ones is accounted for; past a stretch of unknown bytes the path is
// judged by the envelope.
class RecordSalvage {
 public:
  RecordSalvage(BlockReader& reader, PathsReader& paths, uint64_t since, uint64_t& budget)
      : reader_(reader), paths_(paths), since_(since), budget_(budget) {}

  // Reads [from, to), whose first record is the `index`-th of its file.
  // False on a read error.
  bool read(uint64_t from, uint64_t to, uint64_t index, int& err) {
    uint64_t pos = from;
    bool aligned = true;
    while (to - pos >= 4) {
      const uint8_t* p = reader_.at(pos, 4, err);
      if (p == nullptr) return false;
      const uint64_t len = length_at(p);
      if (len == 0) {  // zeros a crashed file system left: no record
        pos += 4;
        continue;
      }
      if (len <= to - pos - 4 && len <= EnvelopeLogger::kMaxRecordSize) {
        const uint8_t* body = reader_.at(pos + 4, static_cast<size_t>(len), err);
        if (body == nullptr) return false;
        if (auto env = exact_envelope(body, static_cast<size_t>(len), false)) {
          keep(std::move(*env), aligned, index++);
          pos += 4 + len;
          continue;
        }
        // A record of a type this version does not read, when the bytes
        // after it frame a record that reads (or nothing follows).
        const uint64_t next = pos + 4 + len;
        if (next == to) break;
        if (auto whole = next_reads(next, to, err); !whole) {
          return false;
        } else if (*whole) {
          ++index;
          pos = next;
          continue;
        }
      }
      // The length is wrong; the record behind it may still be whole. A
      // length read as zero was skipped above: then the record starts here.
      bool read_on = false;
      for (const uint64_t at : {pos + 4, pos}) {
        const size_t room = static_cast<size_t>(std::min<uint64_t>(to - at, EnvelopeLogger::kMaxRecordSize));
        const uint8_t* body = reader_.at(at, room, err);
        if (body == nullptr) return false;
        if (auto env = self_delimited(body, room)) {
          keep(std::move(env->first), aligned, index++);
          pos = at + env->second;
          read_on = true;
          break;
        }
      }
      if (read_on) continue;
      // Lost: the next offset where a whole signed record starts.
      auto at = resync(pos + 1, to, err);
      if (!at) return false;
      if (*at == to) break;
      aligned = aligned && all_zero(pos, *at, err);
      if (err != 0) return false;
      pos = *at;
    }
    return true;
  }

  std::vector<LoggedEnvelope> take() {
    return std::vector<LoggedEnvelope>(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  }
  uint64_t records() const { return records_; }

 private:
  void keep(protocol::Envelope env, bool aligned, uint64_t index) {
    ++records_;
    if (env.timestamp < since_) return;
    if (kept_.size() == EnvelopeLogger::kRecoverWindow) kept_.pop_front();
    kept_.push_back(LoggedEnvelope{std::move(env), aligned ? paths_.at(index) : LogPath::unknown});
  }

  // Whether a record framed at `at` reads back exactly.
  std::optional<bool> next_reads(uint64_t at, uint64_t to, int& err) {
    if (to - at < 4) return false;
    const uint8_t* p = reader_.at(at, 4, err);
    if (p == nullptr) return std::nullopt;
    const uint64_t len = length_at(p);
    if (len == 0 || len > to - at - 4 || len > EnvelopeLogger::kMaxRecordSize) return false;
    const uint8_t* body = reader_.at(at + 4, static_cast<size_t>(len), err);
    if (body == nullptr) return std::nullopt;
    return exact_envelope(body, static_cast<size_t>(len), false).has_value();
  }

  // The signed envelope at the start of `room` bytes, and its size.
  std::optional<std::pair<protocol::Envelope, uint64_t>> self_delimited(const uint8_t* p, size_t room) {
    if (room == 0 || p[0] != 0x8c || !spend(room)) return std::nullopt;
    auto env = protocol::Envelope::from_cbor(base::ByteView(p, room));
    if (!env) return std::nullopt;
    auto back = env->to_cbor();
    if (!back || back->size() > room || !std::equal(back->begin(), back->end(), p)) return std::nullopt;
    if (!env->signature_valid(env->sender)) return std::nullopt;
    const uint64_t size = back->size();
    return std::pair{std::move(*env), size};
  }

  // The first offset from `from` on where a whole signed record starts;
  // `to` when there is none, or when the budget is spent.
  std::optional<uint64_t> resync(uint64_t from, uint64_t to, int& err) {
    for (uint64_t o = from; to - o >= 5; ++o) {
      const uint8_t* p = reader_.at(o, 5, err);
      if (p == nullptr) return std::nullopt;
      const uint64_t len = length_at(p);
      if (len == 0 || len > to - o - 4 || len > EnvelopeLogger::kMaxRecordSize || p[4] != 0x8c) continue;
      if (!spend(len)) return to;
      const uint8_t* body = reader_.at(o + 4, static_cast<size_t>(len), err);
      if (body == nullptr) return std::nullopt;
      if (exact_envelope(body, static_cast<size_t>(len), true)) return o;
    }
    return to;
  }

  bool all_zero(uint64_t from, uint64_t to, int& err) {
    for (uint64_t o = from; o < to;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(to - o, 1 << 16));
      const uint8_t* p = reader_.at(o, n, err);
      if (p == nullptr) return false;
      if (std::any_of(p, p + n, [](uint8_t b) { return b != 0; })) return false;
      o += n;
    }
    return true;
  }

  bool spend(uint64_t bytes) {
    if (budget_ < bytes) {
      budget_ = 0;
      return false;
    }
    budget_ -= bytes;
    return true;
  }

  BlockReader& reader_;
  PathsReader& paths_;
  uint64_t since_;
  uint64_t& budget_;
  std::deque<LoggedEnvelope> kept_;
  uint64_t records_ = 0;
};

// A new file at `path` filled by `fill`, synced; false with errno when the
// name is taken or a call fails (a part written is left: it holds only
// copies of bytes still in the day's file).
bool write_new(LogFileOps& ops, const std::filesystem::path& path, const std::function<bool(int fd)>& fill) {
  int fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (!fill(fd) || ops.fsync(fd) != 0) {
    int err = errno;
    ops.close(fd);
    errno = err;
    return false;
  }
  return ops.close(fd) == 0;
}

bool write_all(LogFileOps& ops, int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ops.write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The directory's entries made durable: a new file's name, a rename.
void sync_dir(LogFileOps& ops, const std::filesystem::path& dir) {
  int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  ops.fsync(fd);
  ops.close(fd);
}

// Copies the file's bytes [from, to) to a new file beside it, synced, with
// the paths bytes past its first `records` records beside that copy, under
// the first ".cut" suffix neither name took; the name of the copy.
base::Result<std::filesystem::path> move_out(LogFileOps& ops, BlockReader& reader, const std::filesystem::path& file,
                                             const std::filesystem::path& paths, uint64_t from, uint64_t to,
                                             uint64_t records) {
  uint64_t paths_size = 0;
  if (std::error_code ec; std::filesystem::exists(paths, ec)) paths_size = std::filesystem::file_size(paths, ec);
  const std::vector<uint8_t> beside =
      paths_size > records ? read_paths(ops, paths, records, paths_size) : std::vector<uint8_t>{};
  for (int n = 0;; ++n) {
    const std::string suffix = n == 0 ? ".cut" : fmt::format(".cut.{}", n);
    const std::filesystem::path aside = file.string() + suffix;
    const std::filesystem::path paths_aside = paths.string() + suffix;
    std::error_code ec;
    if (std::filesystem::exists(aside, ec) || std::filesystem::exists(paths_aside, ec)) continue;
    int err = 0;
    const bool written = write_new(ops, aside, [&](int out) {
      for (uint64_t at = from; at < to;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - at, 1 << 16));
        const uint8_t* p = reader.at(at, n, err);
        if (p == nullptr) {
          errno = err;
          return false;
        }
        if (!write_all(ops, out, p, n)) return false;
        at += n;
      }
      return true;
    });
    if (!written) {
      if (errno == EEXIST) continue;
      return base::fail(os_error(fmt::format("cannot write {}", aside.string()), errno));
    }
    if (!beside.empty() &&
        !write_new(ops, paths_aside, [&](int out) { return write_all(ops, out, beside.data(), beside.size()); }))
      return base::fail(os_error(fmt::format("cannot write {}", paths_aside.string()), errno));
    sync_dir(ops, file.parent_path());
    return aside;
  }
}

}  // namespace

base::Result<LogRecovery> EnvelopeLogger::recover(uint64_t since_micros, const KeptRecordVisitor& kept) {
  LogRecovery out;
  const std::filesystem::path path = file_path();
  int fd = ops_->open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return base::fail(os_error(fmt::format("cannot open {}", path.string()), errno));
  }
  out.found = true;
  auto failed = [&](std::string what, int err) {
    ops_->close(fd);
    return base::fail(os_error(fmt::format("cannot {} {}", what, path.string()), err));
  };
  struct stat st {};
  if (ops_->fstat(fd, &st) != 0) return failed("stat", errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  BlockReader reader(*ops_, fd, size);
  RecordRing ring(kRecoverWindow);
  protocol::hash::MerkleAccumulator tree;
  int err = 0;
  auto framed = frame(reader, size, ring, &tree, err);
  if (!framed) return failed("read", err);
  auto recent = decode_recent(reader, ring, *ops_, paths_path(), since_micros, err);
  if (!recent) return failed("read", err);
  out.recent = std::move(recent->envelopes);

  // What one interrupted append leaves after the last record that decodes:
  // zeros, then at most one record cut short.
  const uint64_t tail = framed->zeros_from.value_or(framed->whole);
  std::optional<uint64_t> damaged_at = framed->zeros_inside;
  if (!damaged_at && framed->remainder_len && (*framed->remainder_len > kMaxRecordSize || framed->zeros_from))
    damaged_at = framed->zeros_from.value_or(framed->whole);
  if (!damaged_at && tail < size && ring.size() > 0 && !recent->newest_decodes) damaged_at = ring.from_end(0).offset;

  // What the file gives up is read for whole records past the damage: what
  // the node took before it stopped must not be taken again.
  uint64_t budget = kResyncBudget;
  auto salvage = [&](uint64_t from, uint64_t index) -> bool {
    PathsReader paths(*ops_, paths_path());
    RecordSalvage found(reader, paths, since_micros, budget);
    if (!found.read(from, size, index, err)) return false;
    out.moved_records = found.records();
    auto more = found.take();
    std::move(more.begin(), more.end(), std::back_inserter(out.recent));
    return true;
  };

  // The whole file goes aside, under a name no earlier one took, and the
  // day goes on in a fresh file.
  auto set_aside = [&](uint64_t at) -> base::Result<LogRecovery> {
    ops_->close(fd);
    std::error_code ec;
    std::filesystem::path aside;
    for (int n = 0;; ++n) {
      const std::string suffix = n == 0 ? ".damaged" : fmt::format(".damaged.{}", n);
      aside = path.string() + suffix;
      if (!std::filesystem::exists(aside, ec) && !std::filesystem::exists(paths_path().string() + suffix, ec)) {
        std::filesystem::rename(path, aside, ec);
        if (ec) {
          return base::fail(base::Error(fmt::format("{} is damaged at byte {}; setting it aside as {} failed: {}",
                                                    path.string(), at, aside.string(), ec.message())));
        }
        // Its paths go with it; without them the restart only guesses.
        std::filesystem::rename(paths_path(), paths_path().string() + suffix, ec);
        break;
      }
    }
    out.set_aside = aside;
    out.damaged_at = at;
    out.kept_bytes = 0;
    out.cut_bytes = 0;
    out.records = 0;
    tree_ = {};
    last_leaf_.reset();
    file_records_ = 0;
    shares_.start_day(0);
    return out;
  };

  if (damaged_at) {
    out.recent.clear();
    if (!salvage(0, 0)) return failed("read", err);
    return set_aside(*damaged_at);
  }

  out.kept_bytes = tail;
  out.cut_bytes = size - tail;
  out.records = framed->records;
  if (out.cut_bytes > 0) {
    if (!salvage(tail, framed->records)) return failed("read", err);
    auto moved = move_out(*ops_, reader, path, paths_path(), tail, size, framed->records);
    if (!moved) {
      // No room for the copy, often the full disk that tore the record: the
      // whole file goes aside instead, which a rename does without room.
      out.cut_failed = std::move(moved.error());
      out.moved_records += framed->records;
      return set_aside(tail);
    }
    out.cut_to = std::move(*moved);
    if (ops_->ftruncate(fd, static_cast<off_t>(tail)) != 0) {
      int terr = errno;
      ops_->close(fd);
      return base::fail(base::Error(fmt::format("{} ends in a torn record; cutting it back to {} bytes failed: {}",
                                                path.string(), tail, std::strerror(terr))));
    }
    // One byte a kept record beside the file again; those of the bytes cut
    // are beside their copy.
    if (int pfd = ops_->open(paths_path().c_str(), O_WRONLY | O_CLOEXEC, 0); pfd >= 0) {
      struct stat pst {};
      if (ops_->fstat(pfd, &pst) == 0 && static_cast<uint64_t>(pst.st_size) > out.records)
        ops_->ftruncate(pfd, static_cast<off_t>(out.records));
      ops_->close(pfd);
    }
  }
  if (kept) {
    PathsReader paths(*ops_, paths_path());
    uint64_t pos = 0;
    uint64_t index = 0;
    while (tail - pos >= 4) {
      const uint8_t* p = reader.at(pos, 4, err);
      if (p == nullptr) return failed("read", err);
      const uint64_t len = length_at(p);
      if (len == 0) {
        pos += 4;
        continue;
      }
      const uint8_t* body = reader.at(pos + 4, static_cast<size_t>(len), err);
      if (body == nullptr) return failed("read", err);
      if (auto env = protocol::Envelope::from_cbor(base::ByteView(body, static_cast<size_t>(len))))
        kept(LoggedEnvelope{std::move(*env), paths.at(index)});
      ++index;
      pos += 4 + len;
    }
  }
  ops_->close(fd);
  tree_ = tree;
  last_leaf_ = framed->last_leaf;
  file_records_ = out.records;
  shares_.start_day(tail);
  return out;
}

base::Result<std::vector<LoggedEnvelope>> EnvelopeLogger::recent_of(uint64_t epoch, uint64_t since_micros) const {
  const std::filesystem::path path = log_dir_ / file_name(epoch);
  int fd = ops_->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<LoggedEnvelope>{};
    return base::fail(os_error(fmt::format("cannot open {}", path.string()), errno));
  }
  struct stat st {};
  int err = 0;
  std::optional<Recent> recent;
  if (ops_->fstat(fd, &st) != 0) {
    err = errno;
  } else {
    BlockReader reader(*ops_, fd, static_cast<uint64_t>(st.st_size));
    RecordRing ring(kRecoverWindow);
    if (frame(reader, static_cast<uint64_t>(st.st_size), ring, nullptr, err))
      recent = decode_recent(reader, ring, *ops_, log_dir_ / paths_name(epoch), since_micros, err);
  }
  ops_->close(fd);
  if (!recent) return base::fail(os_error(fmt::format("cannot read {}", path.string()), err));
  return std::move(recent->envelopes);
}

base::Result<EpochLogRoot> EnvelopeLogger::advance_epoch(uint64_t epoch) {
  if (auto st = flush(); !st) return base::fail(std::move(st.error()));
  EpochLogRoot out{tree_.root(), tree_.count()};
  tree_ = {};
  last_leaf_.reset();
  file_records_ = 0;
  shares_.start_day(0);
  left_out_today_ = 0;
  epoch_ = epoch;
  return out;
}

}  // namespace node
