#include "identity/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace identity {
namespace {

inline const base::Logger kLog{"pellum_node::identity"};

base::Error os_error(int err) {
  return base::Error(fmt::format("{} (os error {})", std::strerror(err), err)).with_kind(std::error_code(err, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() reports write-back errors on some file systems; they count.
  int release_and_close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Follows symbolic links by hand, so that a dangling link leads to the path
// its target would have; O_EXCL itself never follows a link.
std::filesystem::path resolve_links(std::filesystem::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return p;
    target.resize(static_cast<size_t>(n));
    std::filesystem::path t(target);
    p = t.is_absolute() ? t : p.parent_path() / t;
  }
  return p;
}

base::Status sync_directory_of(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

base::Status write_new_file(const std::filesystem::path& path, base::ByteView bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  auto fail_and_remove = [&](int err) -> base::Status {
    ::unlink(path.c_str());
    return std::unexpected(os_error(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_and_remove(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
  if (fd.release_and_close() != 0) return fail_and_remove(errno);
  if (auto ok = sync_directory_of(path); !ok) {
    ::unlink(path.c_str());
    return ok;
  }
  return {};
}

void log_identity(std::string_view what, const std::filesystem::path& path, const AgentIdentity& id) {
  kLog.log(base::LogLevel::info, {{"peer_id", id.peer_id().to_string()}, {"agent_id", id.agent_id_hex()}}, "{} {}",
           what, quoted(path));
}

}  // namespace

std::string quoted(const std::filesystem::path& path) { return base::debug_quote(path.native()); }

AgentIdentity AgentIdentity::from_signing_key(const protocol::ed25519::SigningKey& key) {
  // The envelope key and the libp2p key are one key object, copied.
  return AgentIdentity{key, key.public_key(), key.public_key(), p2p::Keypair(key)};
}

AgentIdentity AgentIdentity::from_seed(const protocol::ed25519::Seed& seed) {
  return from_signing_key(protocol::ed25519::SigningKey::from_seed(seed));
}

std::string AgentIdentity::agent_id_hex() const { return base::to_hex(agent_id); }

base::Result<AgentIdentity> AgentIdentity::load(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // One byte more than a key is enough to know the length is wrong; a huge
  // file is never read whole.
  std::array<uint8_t, kKeyFileSize + 1> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      sodium_memzero(buf.data(), buf.size());
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kKeyFileSize) {
    sodium_memzero(buf.data(), buf.size());
    return base::fail("invalid key file: expected 32 bytes");
  }
  protocol::ed25519::Seed seed;
  std::memcpy(seed.data(), buf.data(), seed.size());
  sodium_memzero(buf.data(), buf.size());
  auto id = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return id;
}

base::Status AgentIdentity::save(const AgentIdentity& identity, const std::filesystem::path& path) {
  auto seed = identity.signing_key.seed();
  auto ok = write_new_file(resolve_links(path), seed);
  sodium_memzero(seed.data(), seed.size());
  return ok;
}

base::Result<AgentIdentity> AgentIdentity::load_or_generate(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto id = load(path);
    if (!id) return id;
    log_identity("Loaded identity from", path, *id);
    return id;
  }
  int err = errno;
  // Only a path that is not there gets a new key. Anything else (no search
  // permission, an I/O error, a file where a directory should be) might hide
  // an existing key, and a new one would silently change who this agent is.
  if (err != ENOENT) return std::unexpected(os_error(err));
  auto id = from_signing_key(protocol::ed25519::SigningKey::generate());
  if (auto saved = save(id, path); !saved) return std::unexpected(std::move(saved.error()));
  log_identity("Generated new identity, saved to", path, id);
  return id;
}

}  // namespace identity
