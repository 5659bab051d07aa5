#include "core/envelope_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

EnvelopeLogger::EnvelopeLogger(std::filesystem::path log_dir, uint64_t epoch, std::shared_ptr<LogFileOps> ops)
    : log_dir_(std::move(log_dir)), ops_(std::move(ops)), epoch_(epoch) {}

std::string EnvelopeLogger::file_name(uint64_t epoch) { return fmt::format("pellum-epoch-{:06}.cbor", epoch); }

base::Result<EnvelopeLogger::Leaf> EnvelopeLogger::log(const protocol::Envelope& envelope) {
  auto cbor = envelope.to_cbor();
  if (!cbor) return base::fail(cbor.error().to_error());
  return log_encoded(*cbor);
}

EnvelopeLogger::Leaf EnvelopeLogger::log_encoded(base::ByteView cbor) {
  Leaf leaf = protocol::hash::hash_merkle_leaf(cbor);
  auto len = static_cast<uint32_t>(cbor.size());
  if (buffer_.capacity() == 0) buffer_.reserve(kWriteThreshold + 4 + cbor.size());
  for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<uint8_t>(len >> (8 * i)));
  buffer_.insert(buffer_.end(), cbor.begin(), cbor.end());
  leaves_.push_back(leaf);
  if (buffer_.size() >= kWriteThreshold && !write_failing_) leave_to_timed_flush(flush());
  return leaf;
}

namespace {

base::Error os_error(std::string what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

base::Status EnvelopeLogger::flush() {
  if (buffer_.empty()) return {};
  auto [written, st] = append_buffer();
  write_failing_ = !written;
  if (written) buffer_.clear();  // keeps its storage for the next records
  return st;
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

// The offsets of the last `capacity` records, oldest first.
class RecordRing {
 public:
  explicit RecordRing(size_t capacity) : capacity_(capacity) {}
  void push(uint64_t offset) {
    if (ring_.size() < capacity_) {
      ring_.push_back(offset);
    } else {
      ring_[next_] = offset;
      next_ = (next_ + 1) % capacity_;
    }
  }
  size_t size() const { return ring_.size(); }
  // i-th from the newest (0: the newest).
  uint64_t from_end(size_t i) const {
    const size_t n = ring_.size();
    return ring_[(next_ + n - 1 - i) % n];
  }

 private:
  size_t capacity_;
  size_t next_ = 0;  // once full: the oldest entry, overwritten next
  std::vector<uint64_t> ring_;
};

}  // namespace

base::Result<LogRecovery> EnvelopeLogger::recover(uint64_t since_micros) {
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

  // Frame the records by their lengths, reading the file in large blocks.
  RecordRing ring(kRecoverWindow);
  std::vector<uint8_t> block(1 << 20);
  uint64_t block_at = 0;  // file offset of block[0]
  size_t block_len = 0;
  auto bytes_at = [&](uint64_t offset, uint8_t* dst, size_t n, int& err) -> bool {
    if (offset < block_at || offset + n > block_at + block_len) {
      block_at = offset;
      block_len = static_cast<size_t>(std::min<uint64_t>(block.size(), size - offset));
      if (!read_at(*ops_, fd, block.data(), block_len, static_cast<off_t>(offset), err)) return false;
    }
    std::memcpy(dst, block.data() + (offset - block_at), n);
    return true;
  };
  uint64_t whole = 0;  // end of the last record that frames
  int err = 0;
  while (size - whole >= 4) {
    uint8_t len_bytes[4];
    if (!bytes_at(whole, len_bytes, 4, err)) return failed("read", err);
    const uint64_t len = uint64_t{len_bytes[0]} | uint64_t{len_bytes[1]} << 8 | uint64_t{len_bytes[2]} << 16 |
                         uint64_t{len_bytes[3]} << 24;
    if (size - whole - 4 < len) break;
    ring.push(whole);
    ++out.records;
    whole += 4 + len;
  }

  // Decode from the end: records that frame but do not decode at the very
  // end are part of the torn tail (zeros a crashed file system left, say);
  // after the first that decodes, records that do not are only skipped.
  base::Bytes body;
  auto decode_at = [&](uint64_t offset, uint64_t end) -> std::optional<protocol::Envelope> {
    body.resize(static_cast<size_t>(end - offset - 4));
    if (!read_at(*ops_, fd, body.data(), body.size(), static_cast<off_t>(offset + 4), err)) return std::nullopt;
    auto env = protocol::Envelope::from_cbor(body);
    if (!env) return std::nullopt;
    return std::move(*env);
  };
  uint64_t end = whole;
  size_t i = 0;
  bool tail = true;
  std::vector<protocol::Envelope> newest_first;
  for (; i < ring.size(); ++i) {
    const uint64_t offset = ring.from_end(i);
    err = 0;
    auto env = decode_at(offset, end);
    if (err != 0) return failed("read", err);
    if (!env) {
      if (tail) {
        whole = offset;
        --out.records;
      }
      end = offset;
      continue;
    }
    tail = false;
    end = offset;
    if (env->timestamp < since_micros) break;
    newest_first.push_back(std::move(*env));
  }
  out.recent.assign(std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend()));

  out.kept_bytes = whole;
  out.cut_bytes = size - whole;
  if (out.cut_bytes > 0 && ops_->ftruncate(fd, static_cast<off_t>(whole)) != 0) {
    int terr = errno;
    ops_->close(fd);
    return base::fail(base::Error(fmt::format("{} ends in a torn record; cutting it back to {} bytes failed: {}",
                                              path.string(), whole, std::strerror(terr))));
  }
  ops_->close(fd);
  return out;
}

base::Result<std::vector<EnvelopeLogger::Leaf>> EnvelopeLogger::advance_epoch(uint64_t epoch) {
  if (auto st = flush(); !st) return base::fail(std::move(st.error()));
  std::vector<Leaf> out = std::move(leaves_);
  leaves_.clear();
  epoch_ = epoch;
  return out;
}

}  // namespace node
