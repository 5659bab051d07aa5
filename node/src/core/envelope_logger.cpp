#include "core/envelope_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

base::Result<std::vector<EnvelopeLogger::Leaf>> EnvelopeLogger::advance_epoch(uint64_t epoch) {
  if (auto st = flush(); !st) return base::fail(std::move(st.error()));
  std::vector<Leaf> out = std::move(leaves_);
  leaves_.clear();
  epoch_ = epoch;
  return out;
}

}  // namespace node
