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
  size_t need = 4 + cbor.size();
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < need) {
    chunks_.emplace_back().reserve(std::max(kChunkSize, need));
  }
  base::Bytes& chunk = chunks_.back();
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<uint8_t>(len >> (8 * i)));
  chunk.insert(chunk.end(), cbor.begin(), cbor.end());
  leaves_.push_back(leaf);
  return leaf;
}

base::Bytes EnvelopeLogger::buffer() const {
  base::Bytes out;
  for (const auto& c : chunks_) out.insert(out.end(), c.begin(), c.end());
  return out;
}

namespace {

base::Error os_error(std::string what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

base::Status EnvelopeLogger::flush() {
  if (chunks_.empty()) return {};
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
  for (const auto& chunk : chunks_) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) {
        err = EIO;
        break;
      }
      off += static_cast<size_t>(n);
      done += static_cast<size_t>(n);
    }
    if (err != 0) break;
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
  chunks_.clear();
  return {};
}

base::Result<std::vector<EnvelopeLogger::Leaf>> EnvelopeLogger::advance_epoch(uint64_t epoch) {
  if (auto st = flush(); !st) return base::fail(std::move(st.error()));
  std::vector<Leaf> out = std::move(leaves_);
  leaves_.clear();
  chunks_.clear();
  epoch_ = epoch;
  return out;
}

}  // namespace node
