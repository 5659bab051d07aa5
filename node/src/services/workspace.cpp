#include "services/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "base/durable_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace services {
namespace {

using base::UniqueFd;

constexpr const char* kSkillsDir = "skills";
constexpr const char* kSkillFile = "SKILL.toml";

using Errc = WorkspaceErrc;

std::unexpected<base::Error> fault(Errc kind, std::string text) {
  return base::fail(base::Error(std::move(text)).with_kind(kind));
}
std::unexpected<base::Error> fault(Errc kind, int err) { return fault(kind, base::os_error_text(err)); }
// A failure of a step below, about `entry`; its error stays whole as the cause.
std::unexpected<base::Error> fault(Errc kind, std::string entry, base::Error cause) {
  return base::fail(base::Error(std::move(entry), std::move(cause)).with_kind(kind));
}

std::unexpected<base::Error> outside() {
  return fault(Errc::outside_workspace, "the path leads out of the workspace through a link");
}

// Opens `name` beneath the directory `dir`: links are followed only while
// they resolve beneath it (an absolute link, or ".." above `dir`, gives
// EXDEV), and the kernel checks this as it resolves, so nothing can swap a
// component between a check and the open.
UniqueFd open_beneath(int dir, const char* name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return UniqueFd();
  }
}

UniqueFd open_dir(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Opens the directory `name` beneath `dir`, creating it first when missing.
base::Result<UniqueFd> make_dir_beneath(int dir, const char* name) {
  if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return fault(Errc::create_dir, errno);
  UniqueFd fd = open_beneath(dir, name, O_RDONLY | O_DIRECTORY);
  if (!fd) return errno == EXDEV ? outside() : fault(Errc::create_dir, errno);
  return fd;
}

// Links followed on the way to a file that is written, as the kernel's own
// bound on a path's links (ELOOP past it).
constexpr int kMaxLinkHops = 40;

// Replaces the file at `path` (relative to `top`) as a write through that
// path would: a link at its end is followed and its target replaced, so a
// file the agent runtime keeps elsewhere in the workspace, behind a link,
// is the one that changes. Every step resolves beneath `top` as a read's
// open does (no absolute link, no ".." above it): a link out of there is
// refused, and nothing outside is touched.
base::Status write_beneath(int top, std::string path, std::string_view bytes) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return fault(Errc::write, EISDIR);
    UniqueFd dir = open_beneath(top, parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (!dir) return errno == EXDEV ? outside() : fault(Errc::write, errno);
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dir.get(), leaf.c_str(), target, sizeof target);
    if (n < 0) {
      // Not a link (or nothing there yet): this is the file. The helper
      // replaces whatever is at the name by the rename, never following a
      // link put there meanwhile.
      if (errno != EINVAL && errno != ENOENT) return fault(Errc::write, errno);
      if (auto st = base::write_file_atomically_at(dir.get(), leaf, bytes); !st)
        return fault(Errc::write, path, std::move(st.error()));
      return {};
    }
    if (static_cast<std::size_t>(n) == sizeof target) return fault(Errc::write, ENAMETOOLONG);
    const std::string_view to(target, static_cast<std::size_t>(n));
    if (to.starts_with('/')) return outside();
    // The link's text is relative to its own directory; joined to that
    // directory's path (left unresolved) the next round resolves it beneath
    // `top` component by component.
    path = parent == "." ? std::string(to) : parent + "/" + std::string(to);
  }
  return fault(Errc::write, ELOOP);
}

bool is_dir_entry(int dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes the directory `name` of `parent` with everything below it. Every
// level is opened with O_NOFOLLOW, so a link anywhere in the tree is
// removed as a link and the walk never leaves the tree.
base::Status remove_tree(int parent, const char* name, int depth) {
  if (depth > Workspace::kMaxRemoveDepth) return base::fail("directory tree too deep to remove");
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(base::os_error_text(errno));
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return base::fail(base::os_error_text(errno));
  fd.release();  // the DIR owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  const int dfd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return base::fail(base::os_error_text(errno));
      break;
    }
    const std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    if (is_dir_entry(dfd, *entry)) {
      if (auto st = remove_tree(dfd, entry->d_name, depth + 1); !st) return st;
    } else if (::unlinkat(dfd, entry->d_name, 0) != 0) {
      return base::fail(base::os_error_text(errno));
    }
  }
  guard.reset();
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return base::fail(base::os_error_text(errno));
  return {};
}

}  // namespace

std::string_view name_of(WorkspaceErrc kind) {
  switch (kind) {
    case WorkspaceErrc::no_skills_dir:
      return "no_skills_dir";
    case WorkspaceErrc::not_found:
      return "not_found";
    case WorkspaceErrc::outside_workspace:
      return "outside_workspace";
    case WorkspaceErrc::create_dir:
      return "create_dir";
    case WorkspaceErrc::write:
      return "write";
    case WorkspaceErrc::read:
      return "read";
    case WorkspaceErrc::remove:
      return "remove";
  }
  return "unknown";
}

std::error_code make_error_code(WorkspaceErrc kind) {
  static const base::KindCategory<WorkspaceErrc> category("workspace", name_of);
  return {static_cast<int>(kind), category};
}

std::string_view file_name(AgentFile file) { return file == AgentFile::memory ? "MEMORY.md" : "PERSONA.md"; }

std::vector<std::string> Workspace::list_skills() const {
  std::vector<std::string> names;
  UniqueFd root = open_dir(root_);
  if (!root) return names;
  UniqueFd skills = open_beneath(root.get(), kSkillsDir, O_RDONLY | O_DIRECTORY);
  if (!skills) return names;
  DIR* dir = ::fdopendir(skills.get());
  if (!dir) return names;
  skills.release();
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  // A read error ends the listing with what was gathered so far.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    if (is_dir_entry(::dirfd(dir), *entry)) names.push_back(base::utf8_lossy(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Status Workspace::write_skill(std::string_view name, std::string_view content) const {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return fault(Errc::create_dir, ec.value());
  UniqueFd root = open_dir(root_);
  if (!root) return fault(Errc::create_dir, errno);
  auto skills = make_dir_beneath(root.get(), kSkillsDir);
  if (!skills) return std::unexpected(std::move(skills.error()));
  const std::string skill(name);
  auto dir = make_dir_beneath(skills->get(), skill.c_str());
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A SKILL.toml that is a link is written through, inside "skills".
  return write_beneath(skills->get(), skill + "/" + kSkillFile, content);
}

base::Status Workspace::remove_skill(std::string_view name) const {
  UniqueFd root = open_dir(root_);
  if (!root) return fault(Errc::no_skills_dir, errno);
  UniqueFd skills = open_beneath(root.get(), kSkillsDir, O_RDONLY | O_DIRECTORY);
  if (!skills) return errno == EXDEV ? outside() : fault(Errc::no_skills_dir, errno);

  const std::string skill(name);
  struct stat st {};
  if (::fstatat(skills.get(), skill.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fault(Errc::not_found, errno);
  if (S_ISLNK(st.st_mode)) {
    // A link must resolve, and inside "skills"; then the link alone goes.
    UniqueFd target = open_beneath(skills.get(), skill.c_str(), O_PATH);
    if (!target) return errno == EXDEV ? outside() : fault(Errc::not_found, errno);
    if (::unlinkat(skills.get(), skill.c_str(), 0) != 0) return fault(Errc::remove, errno);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return fault(Errc::remove, ENOTDIR);
  if (auto removed = remove_tree(skills.get(), skill.c_str(), 0); !removed)
    return fault(Errc::remove, std::string(kSkillsDir) + "/" + skill, std::move(removed.error()));
  return {};
}

base::Result<std::string> Workspace::read_file(AgentFile file) const {
  UniqueFd root = open_dir(root_);
  if (!root) {
    if (errno == ENOENT) return std::string();
    return fault(Errc::read, errno);
  }
  const std::string name(file_name(file));
  // Never blocks: a FIFO opens at once and, like a device, is then refused
  // for not being a regular file; a link is followed only while it stays
  // beneath the workspace, so "/dev/zero" cannot be reached through one.
  UniqueFd fd = open_beneath(root.get(), name.c_str(), base::kReadOpenFlags);
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return errno == EXDEV ? outside() : fault(Errc::read, errno);
  }
  auto text = base::read_regular_file(fd.get(), base::kMaxReadBackBytes);
  if (!text) return fault(Errc::read, name, std::move(text.error()));
  if (!base::valid_utf8(*text)) return fault(Errc::read, name + " is not valid UTF-8");
  return std::move(*text);
}

base::Status Workspace::write_file(AgentFile file, std::string_view text) const {
  UniqueFd root = open_dir(root_);
  if (!root) return fault(Errc::write, errno);
  return write_beneath(root.get(), std::string(file_name(file)), text);
}

}  // namespace services
