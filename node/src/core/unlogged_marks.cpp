/*
 * Queues marks in memory and writes them to a ring file of 65536 slots of 64 bytes, 4 MiB at full
 * size. `add` gives each mark the next sequence number, `flush` writes it at that number modulo
 * the slot count, and `recover` scans the file for whole slots. `recover` also moves the numbering
 * past the highest one found, so it has to run before the first `add`; otherwise new marks would
 * repeat numbers already in the file. Nothing here locks, so callers must not overlap their calls.
 */
#include "core/unlogged_marks.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/envelope_logger.hpp"

namespace node {

namespace {

// A slot: sender (32), nonce (8), timestamp (8), sequence number with the
// BEACON class in its top bit (8), then a check value over those 56 bytes.
// The check only tells a whole slot from a torn one; it is no secret.
constexpr std::array<uint8_t, 16> kCheckKey{'p', 'e', 'l', 'l', 'u', 'm', '-', 'u',
                                            'n', 'l', 'o', 'g', 'g', 'e', 'd', '1'};
constexpr uint64_t kBeaconBit = uint64_t{1} << 63;
static_assert(UnloggedMarks::kSlotBytes == 32 + 8 + 8 + 8 + 8);
static_assert(crypto_shorthash_BYTES == 8);

// Least significant byte first whatever the host's byte order, so 0x0102 is stored as 02 01
// followed by six zero bytes.
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// The 56 bytes are everything ahead of the check value. Writing and reading both come through
// here, so they cannot disagree about the range.
void check_of(const uint8_t* slot, uint8_t* out) { crypto_shorthash(out, slot, 56, kCheckKey.data()); }

// The check value goes in last because it covers the other fields. Sequence number 5 of the BEACON
// class is stored as 0x8000000000000005.
void encode(uint64_t seq, const UnloggedMark& m, uint8_t* slot) {
  std::memcpy(slot, m.sender.data(), 32);
  put64(slot + 32, m.nonce);
  put64(slot + 40, m.timestamp);
  put64(slot + 48, seq | (m.beacon_class ? kBeaconBit : 0));
  check_of(slot, slot + 56);
}

base::Error marks_file_error(const std::string& what, const std::filesystem::path& path, int err) {
  return base::Error(fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

UnloggedMarks::UnloggedMarks(std::filesystem::path dir, std::shared_ptr<LogFileOps> ops)
    : dir_(std::move(dir)), ops_(std::move(ops)) {}

void UnloggedMarks::add(const UnloggedMark& mark) {
  // Leaves kSlots - 1 entries, so the push below brings the queue back to kSlots. Removing from
  // the front keeps the numbers consecutive, which `flush` relies on.
  if (waiting_.size() >= kSlots) waiting_.erase(waiting_.begin(), waiting_.begin() + (waiting_.size() - kSlots + 1));
  waiting_.push_back(Waiting{next_seq_++, mark});
}

base::Status UnloggedMarks::flush() {
  if (waiting_.empty()) return {};
  std::error_code ec;
  // The error code is not looked at: if the directory is missing, the open below fails and reports
  // it.
  std::filesystem::create_directories(dir_, ec);
  const std::filesystem::path path = file_path();
  int fd = ops_->open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(marks_file_error("open", path, errno));
  // The waiting marks have consecutive sequence numbers, so their slots run
  // on from the first one's, wrapping once at most.
  std::vector<uint8_t> run;
  size_t i = 0;
  while (i < waiting_.size()) {
    // Each pass writes one unbroken stretch of slots. Marks 65534 to 65537 go out as slots 65534
    // and 65535, then as slots 0 and 1.
    const size_t first_slot = waiting_[i].seq % kSlots;
    const size_t n = std::min(waiting_.size() - i, kSlots - first_slot);
    run.assign(n * kSlotBytes, 0);
    for (size_t k = 0; k < n; ++k) encode(waiting_[i + k].seq, waiting_[i + k].mark, run.data() + k * kSlotBytes);
    size_t done = 0;
    while (done < run.size()) {
      ssize_t w = ops_->pwrite(fd, run.data() + done, run.size() - done,
                               static_cast<off_t>(first_slot * kSlotBytes + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The error is saved before `close` can change errno; a write of zero bytes sets none, so
        // EIO stands in. With i = 2 and done = 130, two whole slots of this run are written, so
        // four marks leave the queue. The half-written one stays and goes to the same slot next
        // time.
        const int err = w < 0 ? errno : EIO;
        ops_->close(fd);
        // What was written stays: those slots are whole marks already.
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(i + done / kSlotBytes));
        return base::fail(marks_file_error("write", path, err));
      }
      done += static_cast<size_t>(w);
    }
    i += n;
  }
  waiting_.clear();
  if (ops_->close(fd) != 0) return base::fail(marks_file_error("close", path, errno));
  return {};
}

base::Result<std::vector<UnloggedMark>> UnloggedMarks::recover(uint64_t since_micros) {
  const std::filesystem::path path = file_path();
  int fd = ops_->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<UnloggedMark>{};
    return base::fail(marks_file_error("open", path, errno));
  }
  std::vector<std::pair<uint64_t, UnloggedMark>> found;
  std::vector<uint8_t> block(1024 * kSlotBytes);
  uint64_t highest = 0;
  for (size_t at = 0; at < kSlots * kSlotBytes;) {
    ssize_t n = ops_->pread(fd, block.data(), block.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ops_->close(fd);
      return base::fail(marks_file_error("read", path, err));
    }
    // Until the ring first wraps, the file is shorter than its full size.
    if (n == 0) break;
    for (size_t off = 0; off + kSlotBytes <= static_cast<size_t>(n); off += kSlotBytes) {
      const uint8_t* slot = block.data() + off;
      uint8_t check[8];
      check_of(slot, check);
      const uint64_t tagged = get64(slot + 48);
      const uint64_t seq = tagged & ~kBeaconBit;
      // Numbering starts at 1, so 0 never marks a written slot.
      if (std::memcmp(check, slot + 56, 8) != 0 || seq == 0) continue;
      // Taken before the age filter: marks too old to return must still push the numbering
      // forward.
      highest = std::max(highest, seq);
      UnloggedMark m;
      std::memcpy(m.sender.data(), slot, 32);
      m.nonce = get64(slot + 32);
      m.timestamp = get64(slot + 40);
      m.beacon_class = (tagged & kBeaconBit) != 0;
      if (m.timestamp >= since_micros) found.emplace_back(seq, m);
    }
    // A torn last slot is left for the ring to write over.
    at += static_cast<size_t>(n) / kSlotBytes * kSlotBytes;
    // Only whole slots advance `at`. A read of 200 bytes moves it by 192; the next read gets the
    // last 8 and ends the loop.
    if (static_cast<size_t>(n) < kSlotBytes) break;
  }
  ops_->close(fd);
  next_seq_ = std::max(next_seq_, highest + 1);
  // Once the ring has wrapped, file order is no longer age order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UnloggedMark> out;
  out.reserve(found.size());
  for (auto& [seq, m] : found) out.push_back(m);
  return out;
}

}  // namespace node
