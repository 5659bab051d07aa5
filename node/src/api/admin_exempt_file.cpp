#include "api/admin_exempt_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/hex.hpp"
#include "api/log.hpp"

namespace api {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// A path as a quoted text with '"' and '\' escaped, as the warning shows it.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string exempt_agents_json(const ExemptAgentSet& ids) {
  std::string out = "[";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += base::to_hex(id);
    out += '"';
  }
  out += ']';
  return out;
}

base::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::fail(errno_text(errno));
  auto discard = [&](int err) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return base::fail(errno_text(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(errno_text(err));
  }
  // Make the rename itself durable; the new file is complete either way.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

void save_exempt_agents(const std::filesystem::path& path, const ExemptAgentSet& ids) {
  const std::string text = exempt_agents_json(ids);
  if (auto written = write_file_atomically(path, text); !written) {
    kLog.warn("Failed to persist exempt_agents to {}: {}", quoted(path), written.error().to_string());
  }
}

void load_exempt_agents(const std::filesystem::path& path, ExemptAgentSet& ids) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return;
  const nlohmann::json doc = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  // Only an array of texts counts; one other element voids the whole file.
  if (!doc.is_array()) return;
  for (const auto& entry : doc) {
    if (!entry.is_string()) return;
  }
  for (const auto& entry : doc) {
    const auto& text = entry.get_ref<const std::string&>();
    const auto bytes = base::from_hex(text);
    if (!bytes || bytes->size() != 32) continue;
    ExemptAgentId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    ids.insert(id);
    kLog.info("Loaded exempt agent from persist: {}", text);
  }
}

}  // namespace api
