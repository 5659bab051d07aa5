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

EnvelopeLogger::EnvelopeLogger(std::filesystem::path log_dir, uint64_t epoch)
    : log_dir_(std::move(log_dir)), epoch_(epoch) {}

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
  if (buffer_.size() >= kWriteThreshold && !write_failing_) (void)flush();
  return leaf;
}

namespace {

base::Error os_error(std::string what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

base::Status EnvelopeLogger::flush() {
  if (buffer_.empty()) return {};
  auto st = append_buffer();
  write_failing_ = !st;
  if (st) buffer_.clear();  // keeps its storage for the next records
  return st;
}

base::Status EnvelopeLogger::append_buffer() const {
  std::error_code ec;
  std::filesystem::create_directories(log_dir_, ec);
  if (ec) return base::fail(fmt::format("cannot create log directory {}: {}", log_dir_.string(), ec.message()));
  std::filesystem::path path = file_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(os_error(fmt::format("cannot open {}", path.string()), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(os_error(fmt::format("cannot stat {}", path.string()), err));
  }
  const off_t before = st.st_size;
  size_t done = 0;
  int err = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd, buffer_.data() + done, buffer_.size() - done);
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
    if (done > 0 && ::ftruncate(fd, before) != 0) {
      int terr = errno;
      ::close(fd);
      return base::fail(fmt::format("cannot write {}: {}; cutting it back to {} bytes failed too: {}", path.string(),
                                    std::strerror(err), before, std::strerror(terr)));
    }
    ::close(fd);
    return base::fail(os_error(fmt::format("cannot write {}", path.string()), err));
  }
  if (::close(fd) != 0) return base::fail(os_error(fmt::format("cannot close {}", path.string()), errno));
  return {};
}

base::Result<std::vector<EnvelopeLogger::Leaf>> EnvelopeLogger::advance_epoch(uint64_t epoch) {
  if (auto st = flush(); !st) return base::fail(std::move(st.error()));
  std::vector<Leaf> out = std::move(leaves_);
  leaves_.clear();
  epoch_ = epoch;
  return out;
}

}  // namespace node
