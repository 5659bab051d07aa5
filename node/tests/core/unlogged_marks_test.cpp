// The envelope log's bounds at the logging step: what they leave out has no
// record and no leaf but keeps its nonce mark, is said at a bounded rate,
// and the disk's free-space floor is read at a bounded rate.
#include "core/unlogged_marks.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/envelope_logger.hpp"
#include "core/gate.hpp"

namespace node {
namespace {

namespace fs = std::filesystem;
using Clock = EnvelopeLogger::Clock;

protocol::Envelope bounded_envelope(protocol::MsgType type, uint64_t nonce, size_t payload = 100, uint8_t seed = 7) {
  auto key = protocol::ed25519::SigningKey::from_seed(protocol::ed25519::Seed{seed});
  return protocol::Envelope::build(type, key.public_key(), {}, 0, nonce, {}, base::Bytes(payload, 0x5a), key);
}

class LogBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("log-bounds-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  const p2p::PeerId peer_ = p2p::PeerId::random();
};

// Past the day's bound a record from the mesh is left out: no leaf, nothing
// buffered, counted; its mark is written with the flush and read back by a
// restarted node in the class the gate marked it in. What the node sends is
// still written.
TEST_F(LogBoundsTest, ALeftOutRecordKeepsItsMarkInItsClass) {
  const uint64_t one = 4 + bounded_envelope(protocol::MsgType::ADVERTISE, 1).to_cbor()->size();
  EnvelopeLogger log(dir_, 60, LogShareLimits{.day_bytes = one});
  auto first = log.log(bounded_envelope(protocol::MsgType::ADVERTISE, 1), LogPath::gossip, LogFrom{peer_, {}});
  ASSERT_TRUE(first && first->has_value()) << "the first record fits the day";
  const struct {
    const char* name;
    protocol::MsgType type;
    LogPath path;
    uint64_t nonce;
    bool beacon_class;
  } cases[] = {
      {"gossip ADVERTISE", protocol::MsgType::ADVERTISE, LogPath::gossip, 2, false},
      {"gossip BEACON", protocol::MsgType::BEACON, LogPath::gossip, 3, true},
      {"bilateral BEACON", protocol::MsgType::BEACON, LogPath::bilateral, 4, false},
  };
  const size_t buffered = log.buffer().size();
  for (const auto& c : cases) {
    auto leaf = log.log(bounded_envelope(c.type, c.nonce), c.path, LogFrom{peer_, {}});
    ASSERT_TRUE(leaf) << c.name;
    EXPECT_FALSE(leaf->has_value()) << c.name << ": left out, no leaf";
  }
  EXPECT_EQ(log.buffer().size(), buffered);
  EXPECT_EQ(log.leaf_count(), 1u);
  EXPECT_EQ(log.left_out_records(), 3u);
  auto sent = log.log(bounded_envelope(protocol::MsgType::ADVERTISE, 9, 100, 8), LogPath::sent);
  ASSERT_TRUE(sent && sent->has_value()) << "what the node sends is written past the day's bound";
  ASSERT_TRUE(log.flush());

  EnvelopeLogger restarted(dir_, 60);
  auto back = restarted.unlogged().recover(0);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), std::size(cases));
  for (size_t i = 0; i < back->size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*back)[i].nonce, cases[i].nonce);
    EXPECT_EQ((*back)[i].beacon_class, cases[i].beacon_class);
    EXPECT_EQ((*back)[i].sender, bounded_envelope(cases[i].type, 1).sender);
  }
  // Marked again, the same nonces are replays, in their own class only.
  PeerStateMap peers;
  auto marks = gate::restore_unlogged_marks(peers, *back);
  EXPECT_EQ(marks.envelopes, 3u);
  EXPECT_EQ(marks.senders, 1u);
  const AgentId sender = (*back)[0].sender;
  EXPECT_FALSE(peers.nonce_fresh(sender, NonceClass::other, 2));
  EXPECT_FALSE(peers.nonce_fresh(sender, NonceClass::other, 4));
  EXPECT_FALSE(peers.nonce_fresh(sender, NonceClass::beacon, 3));
  EXPECT_TRUE(peers.nonce_fresh(sender, NonceClass::other, 3));
}

// The first left-out record of a bound is said at the next look, later ones
// at most once a minute per bound, each line with its records and bytes.
TEST_F(LogBoundsTest, LeftOutRecordsAreSaidOnceAMinutePerBound) {
  // Nonces of one CBOR width, so every record has one size.
  const uint64_t one = 4 + bounded_envelope(protocol::MsgType::ADVERTISE, 1'000).to_cbor()->size();
  EnvelopeLogger log(dir_, 60, LogShareLimits{.day_bytes = one});
  ASSERT_TRUE(log.log(bounded_envelope(protocol::MsgType::ADVERTISE, 1'000), LogPath::gossip, LogFrom{peer_, {}}));
  const Clock::time_point t0{};
  EXPECT_TRUE(log.left_out_lines(t0).empty()) << "nothing left out yet";
  uint64_t nonce = 1'001;
  auto leave_out = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(log.log(bounded_envelope(protocol::MsgType::ADVERTISE, nonce++), LogPath::gossip, LogFrom{peer_, {}}));
  };
  leave_out(1);
  auto lines = log.left_out_lines(t0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].bound, LogBound::day);
  EXPECT_EQ(lines[0].records, 1u);
  EXPECT_EQ(lines[0].bytes, one);
  EXPECT_NE(describe(lines[0], log.shares().limits()).find("--log-day-max"), std::string::npos);
  leave_out(500);
  EXPECT_TRUE(log.left_out_lines(t0 + std::chrono::seconds(59)).empty()) << "quiet for a minute";
  lines = log.left_out_lines(t0 + std::chrono::seconds(60));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].records, 500u);
  EXPECT_EQ(lines[0].bytes, 500 * one);
  ASSERT_TRUE(lines[0].since_last);
  EXPECT_EQ(*lines[0].since_last, std::chrono::seconds(60));
  EXPECT_TRUE(log.left_out_lines(t0 + std::chrono::minutes(5)).empty()) << "nothing new, nothing said";
}

// A file system with `free` bytes available that counts its statvfs calls.
class FreeSpaceOps final : public LogFileOps {
 public:
  explicit FreeSpaceOps(uint64_t free) : free_(free) {}
  int open(const char* p, int f, mode_t m) override { return system_log_file_ops()->open(p, f, m); }
  int fstat(int fd, struct stat* st) override { return system_log_file_ops()->fstat(fd, st); }
  ssize_t write(int fd, const void* d, size_t n) override { return system_log_file_ops()->write(fd, d, n); }
  int ftruncate(int fd, off_t len) override { return system_log_file_ops()->ftruncate(fd, len); }
  int close(int fd) override { return system_log_file_ops()->close(fd); }
  ssize_t pread(int fd, void* d, size_t n, off_t o) override { return system_log_file_ops()->pread(fd, d, n, o); }
  int statvfs(const char*, struct statvfs* out) override {
    ++checks;
    *out = {};
    out->f_frsize = 1;
    out->f_bavail = free_;
    return 0;
  }
  uint64_t free_;
  int checks = 0;
};

Clock::time_point g_bounds_now{};
Clock::time_point bounds_clock() { return g_bounds_now; }

// The log never writes into the disk's floor, sent records included, and
// reads the free space once a second at most, not on each record.
TEST_F(LogBoundsTest, TheDiskFloorIsNeverWrittenInto) {
  // Nonces of one CBOR width, so every record has one size.
  const uint64_t one = 4 + bounded_envelope(protocol::MsgType::ADVERTISE, 1'000).to_cbor()->size();
  auto ops = std::make_shared<FreeSpaceOps>(1'000'000 + 10 * one);
  EnvelopeLogger log(dir_, 60, LogShareLimits{.disk_floor_bytes = 1'000'000}, ops);
  log.set_clock(&bounds_clock);
  g_bounds_now = Clock::time_point{};
  int written = 0;
  for (uint64_t n = 1'000; n < 1'100; ++n) {
    auto leaf = n % 2 ? log.log(bounded_envelope(protocol::MsgType::ADVERTISE, n), LogPath::gossip, LogFrom{peer_, {}})
                      : log.log(bounded_envelope(protocol::MsgType::ADVERTISE, n, 100, 8), LogPath::sent);
    ASSERT_TRUE(leaf);
    written += leaf->has_value();
  }
  EXPECT_EQ(written, 10) << "records up to the floor";
  EXPECT_EQ(log.shares().used(), 10 * one) << "a record the disk could not hold charges no share";
  EXPECT_EQ(ops->checks, 1) << "one look at the disk within the second";
  EXPECT_EQ(log.left_out_records(), 90u);
  auto lines = log.left_out_lines(g_bounds_now);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].bound, LogBound::disk);
  // A second later the disk is looked at again: room freed is used.
  ASSERT_TRUE(log.flush());
  ops->free_ = 1'000'000 + 2 * one;
  g_bounds_now += std::chrono::seconds(1);
  for (uint64_t n = 2'000; n < 2'005; ++n) written += log.log(bounded_envelope(protocol::MsgType::ADVERTISE, n), LogPath::gossip, LogFrom{peer_, {}})->has_value();
  EXPECT_EQ(written, 12);
  EXPECT_EQ(ops->checks, 2);
}

// The ring keeps the latest kSlots marks: written over oldest first, read
// back in order, a torn slot skipped, and after a restart it goes on after
// the newest instead of writing over it.
TEST_F(LogBoundsTest, TheRingKeepsTheLatestMarks) {
  const uint64_t total = UnloggedMarks::kSlots + 100;
  {
    UnloggedMarks ring(dir_, system_log_file_ops());
    for (uint64_t n = 1; n <= total; ++n) {
      ring.add(UnloggedMark{AgentId{1}, n, 1'000 + n, false});
      if (n % 10'000 == 0) {
        ASSERT_TRUE(ring.flush());
      }
    }
    ASSERT_TRUE(ring.flush());
  }
  EXPECT_EQ(fs::file_size(dir_ / UnloggedMarks::kFileName), UnloggedMarks::kSlots * UnloggedMarks::kSlotBytes);
  {
    // Tear one slot (the newest but one) in the middle.
    const uint64_t torn_nonce = total - 1;
    std::fstream f(dir_ / UnloggedMarks::kFileName, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((torn_nonce % UnloggedMarks::kSlots) * UnloggedMarks::kSlotBytes + 33));
    f.put('\x7f');
  }
  UnloggedMarks ring(dir_, system_log_file_ops());
  auto back = ring.recover(1'000 + 200);
  ASSERT_TRUE(back);
  // Stamped at 1200 or later: nonces 200.., of which those past the ring's
  // size are gone (the oldest kept is total - kSlots + 1 = 101), less the torn.
  ASSERT_EQ(back->size(), total - 200 + 1 - 1);
  EXPECT_EQ(back->front().nonce, 200u);
  EXPECT_EQ(back->back().nonce, total);
  EXPECT_TRUE(std::is_sorted(back->begin(), back->end(), [](auto& a, auto& b) { return a.nonce < b.nonce; }));
  ring.add(UnloggedMark{AgentId{2}, 1, 5'000'000, true});
  ASSERT_TRUE(ring.flush());
  UnloggedMarks again(dir_, system_log_file_ops());
  auto after = again.recover(0);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->back().sender, AgentId{2});
  EXPECT_TRUE(after->back().beacon_class);
  EXPECT_EQ((*after)[after->size() - 2].nonce, total) << "the newest mark before the restart is kept";
}

}  // namespace
}  // namespace node
