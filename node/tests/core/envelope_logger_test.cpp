#include "core/envelope_logger.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define LOGGER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOGGER_TEST_ASAN 1
#endif
#endif
#ifdef LOGGER_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace node {
namespace {

namespace fs = std::filesystem;

base::Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(f), {});
}

// Splits a log file into its records; fails the test on a torn record.
std::vector<base::Bytes> records(const base::Bytes& file) {
  std::vector<base::Bytes> out;
  size_t at = 0;
  while (at < file.size()) {
    EXPECT_GE(file.size() - at, 4u) << "torn length prefix at " << at;
    if (file.size() - at < 4) break;
    uint32_t len = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t{file[at + 3]} << 24;
    at += 4;
    EXPECT_GE(file.size() - at, len) << "torn record at " << at;
    if (file.size() - at < len) break;
    out.emplace_back(file.begin() + at, file.begin() + at + len);
    at += len;
  }
  return out;
}

protocol::Envelope envelope(size_t payload_size, uint64_t nonce) {
  auto key = protocol::ed25519::SigningKey::from_seed(protocol::ed25519::Seed{7});
  return protocol::Envelope::build(protocol::MsgType::ADVERTISE, key.public_key(), {}, 0, nonce, {},
                                   base::Bytes(payload_size, 0x5a), key);
}

class EnvelopeLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("core-logger-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EnvelopeLoggerTest, FramesRecordsWithLittleEndianLengths) {
  EnvelopeLogger log(dir_ / "a" / "b", 20345);
  // Two raw items of 300 and 1000 bytes stand for two encoded envelopes.
  log.log_encoded(base::Bytes(300, 1), LogPath::sent);
  log.log_encoded(base::Bytes(1000, 2), LogPath::sent);
  const base::Bytes& buf = log.buffer();
  ASSERT_EQ(buf.size(), 4u + 300 + 4 + 1000);
  EXPECT_EQ((base::Bytes{buf.begin(), buf.begin() + 4}), (base::Bytes{0x2c, 0x01, 0, 0}));
  EXPECT_EQ((base::Bytes{buf.begin() + 304, buf.begin() + 308}), (base::Bytes{0xe8, 0x03, 0, 0}));
  EXPECT_EQ(log.leaf_count(), 2u);
  EXPECT_FALSE(fs::exists(dir_)) << "logging touches no disk";

  EXPECT_EQ(log.last_leaf(), protocol::hash::hash_merkle_leaf(base::Bytes(1000, 2)));
  auto ended = log.advance_epoch(20346);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(ended->records, 2u);
  EXPECT_EQ(ended->root, protocol::hash::hash_merkle_parent(protocol::hash::hash_merkle_leaf(base::Bytes(300, 1)),
                                                            protocol::hash::hash_merkle_leaf(base::Bytes(1000, 2))));
  auto file = read_file(dir_ / "a" / "b" / "pellum-epoch-020345.cbor");
  EXPECT_EQ(file.size(), 1308u);
  EXPECT_EQ(log.epoch(), 20346u);
  EXPECT_TRUE(log.buffer().empty());
  EXPECT_EQ(log.leaf_count(), 0u);
  EXPECT_EQ(log.root(), protocol::hash::Digest{});
  EXPECT_FALSE(log.last_leaf());
}

TEST_F(EnvelopeLoggerTest, RecordsDecodeBackAndLaterWritesAppend) {
  EnvelopeLogger log(dir_, 7);
  std::vector<protocol::Envelope> sent = {envelope(0, 1), envelope(70, 2)};
  for (const auto& e : sent) ASSERT_TRUE(log.log(e, LogPath::sent));
  ASSERT_TRUE(log.flush());
  auto third = envelope(5, 3);
  ASSERT_TRUE(log.log(third, LogPath::sent));
  sent.push_back(third);
  auto ended = log.advance_epoch(8);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->records, 3u) << "the root covers the whole epoch, written before or not";
  std::vector<EnvelopeLogger::Leaf> sent_leaves;
  for (const auto& e : sent) sent_leaves.push_back(protocol::hash::hash_merkle_leaf(*e.to_cbor()));
  EXPECT_EQ(ended->root, protocol::hash::merkle_root(sent_leaves));

  auto recs = records(read_file(dir_ / "pellum-epoch-000007.cbor"));
  ASSERT_EQ(recs.size(), 3u);
  for (size_t i = 0; i < recs.size(); ++i) {
    auto back = protocol::Envelope::from_cbor(recs[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sent[i]);
    EXPECT_EQ(sent_leaves[i], protocol::hash::hash_merkle_leaf(recs[i]));
  }
}

// Records reach the file as the buffer fills, so memory holds less than one
// buffer of records; the boundary's root is the file's.
TEST_F(EnvelopeLoggerTest, AFullBufferIsWrittenAndTheRootMatchesTheFile) {
  EnvelopeLogger log(dir_, 11);
  std::vector<protocol::Envelope> sent;
  size_t peak = 0;
  for (uint64_t n = 1; n <= 400; ++n) {
    sent.push_back(envelope(1000, n));
    ASSERT_TRUE(log.log(sent.back(), LogPath::sent));
    peak = std::max(peak, log.buffer().size());
    if (n == 100) {
      ASSERT_TRUE(log.flush());  // a timed flush between fills
    }
  }
  EXPECT_LT(peak, EnvelopeLogger::kWriteThreshold) << "a full buffer is written at once";
  auto on_disk = records(read_file(log.file_path()));
  EXPECT_GT(on_disk.size(), 300u) << "written while the epoch runs";
  EXPECT_EQ(on_disk.size() + records(log.buffer()).size(), sent.size()) << "each record once, on disk or buffered";

  auto ended = log.advance_epoch(12);
  ASSERT_TRUE(ended);
  on_disk = records(read_file(dir_ / "pellum-epoch-000011.cbor"));
  ASSERT_EQ(on_disk.size(), sent.size());
  std::vector<EnvelopeLogger::Leaf> file_leaves;
  for (size_t i = 0; i < on_disk.size(); ++i) {
    EXPECT_EQ(*protocol::Envelope::from_cbor(on_disk[i]), sent[i]) << "in logging order";
    file_leaves.push_back(protocol::hash::hash_merkle_leaf(on_disk[i]));
  }
  EXPECT_EQ(ended->records, file_leaves.size());
  EXPECT_EQ(ended->root, protocol::hash::merkle_root(file_leaves));
}

// While writes fail, a full buffer is not retried on every record; the next
// flush that succeeds writes everything once.
TEST_F(EnvelopeLoggerTest, AFailingDirectoryKeepsRecordsUntilAFlushSucceeds) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "logs") << "x";  // a file where the directory should go
  EnvelopeLogger log(dir_ / "logs", 5);
  for (uint64_t n = 1; n <= 200; ++n) ASSERT_TRUE(log.log(envelope(1000, n), LogPath::sent));
  EXPECT_GT(log.buffer().size(), EnvelopeLogger::kWriteThreshold);
  EXPECT_FALSE(log.flush());
  fs::remove(dir_ / "logs");
  ASSERT_TRUE(log.flush());
  auto on_disk = records(read_file(log.file_path()));
  ASSERT_EQ(on_disk.size(), 200u);
  EXPECT_EQ(protocol::Envelope::from_cbor(on_disk.back())->nonce, 200u);
}

TEST_F(EnvelopeLoggerTest, EmptyEpochWritesNothing) {
  EnvelopeLogger log(dir_, 1);
  auto ended = log.advance_epoch(2);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (EpochLogRoot{protocol::hash::Digest{}, 0}));
  EXPECT_FALSE(fs::exists(dir_));
}

TEST(EnvelopeLoggerName, PadsToSixDigitsAndGrowsPast) {
  EXPECT_EQ(EnvelopeLogger::file_name(20345), "pellum-epoch-020345.cbor");
  EXPECT_EQ(EnvelopeLogger::file_name(1000000), "pellum-epoch-1000000.cbor");
  EXPECT_EQ(EnvelopeLogger::file_name(0), "pellum-epoch-000000.cbor");
}

TEST_F(EnvelopeLoggerTest, UnwritableDirectoryKeepsEverything) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "x";  // a file where the directory should go
  EnvelopeLogger log(dir_ / "blocker" / "logs", 3);
  ASSERT_TRUE(log.log(envelope(10, 1), LogPath::sent));
  auto r = log.advance_epoch(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(log.epoch(), 3u);
  EXPECT_EQ(log.leaf_count(), 1u);
  EXPECT_FALSE(log.buffer().empty());
}

// A write cut off part-way (the file size limit stands in for a full disk)
// leaves no torn record behind, and the retry writes every record once.
TEST_F(EnvelopeLoggerTest, FailedAppendIsCutBackAndRetriedCleanly) {
  EnvelopeLogger log(dir_, 9);
  auto first = envelope(100, 1);
  ASSERT_TRUE(log.log(first, LogPath::sent));
  ASSERT_TRUE(log.flush());
  const auto clean_size = fs::file_size(log.file_path());

  for (uint64_t n = 2; n < 40; ++n) ASSERT_TRUE(log.log(envelope(300, n), LogPath::sent));

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = clean_size + 1000;  // room for a few records, not all
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = log.flush();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(fs::file_size(log.file_path()), clean_size) << "the partial write is cut back";
  auto ended = log.advance_epoch(10);
  ASSERT_TRUE(ended) << ended.error().to_string();
  auto recs = records(read_file(dir_ / "pellum-epoch-000009.cbor"));
  ASSERT_EQ(recs.size(), 39u);
  for (size_t i = 0; i < recs.size(); ++i) {
    auto back = protocol::Envelope::from_cbor(recs[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nonce, i + 1);
  }
}

// The system's calls, except that the n-th call of one kind fails with the
// given errno. A failing close still closes the descriptor, as close(2) does.
class FailingFileOps final : public LogFileOps {
 public:
  enum class Call { open, fstat, write, ftruncate, close, pread, fsync };
  FailingFileOps(Call call, int nth, int err) : call_(call), nth_(nth), err_(err) {}

  int open(const char* path, int flags, mode_t mode) override {
    return fails(Call::open) ? -1 : system_->open(path, flags, mode);
  }
  int fstat(int fd, struct stat* st) override { return fails(Call::fstat) ? -1 : system_->fstat(fd, st); }
  ssize_t write(int fd, const void* data, size_t size) override {
    return fails(Call::write) ? -1 : system_->write(fd, data, size);
  }
  int ftruncate(int fd, off_t length) override {
    return fails(Call::ftruncate) ? -1 : system_->ftruncate(fd, length);
  }
  int close(int fd) override {
    if (!fails(Call::close)) return system_->close(fd);
    system_->close(fd);
    errno = err_;
    return -1;
  }
  ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
    return fails(Call::pread) ? -1 : system_->pread(fd, data, size, offset);
  }
  int fsync(int fd) override { return fails(Call::fsync) ? -1 : system_->fsync(fd); }
  int failures() const { return failures_; }

 private:
  bool fails(Call call) {
    if (call != call_ || ++seen_ != nth_) return false;
    ++failures_;
    errno = err_;
    return true;
  }
  std::shared_ptr<LogFileOps> system_ = system_log_file_ops();
  Call call_;
  int nth_;
  int err_;
  int seen_ = 0;
  int failures_ = 0;
};

// Whatever call fails, each record reaches the file exactly once and the
// leaves handed to the batch are the file's. A close that fails after the
// whole buffer was written is reported, yet the records count as written:
// writing them again would double them in the file.
TEST_F(EnvelopeLoggerTest, AFailedCallNeverWritesARecordTwice) {
  using Call = FailingFileOps::Call;
  const struct {
    const char* name;
    Call call;
    int err;
    bool written;  // the first flush put its records in the file
    std::string message;
  } cases[] = {
      {"open", Call::open, EACCES, false, "cannot open"},
      {"fstat", Call::fstat, EIO, false, "cannot stat"},
      {"write", Call::write, ENOSPC, false, "cannot write"},
      {"close", Call::close, EIO, true, "but closing it failed: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto ops = std::make_shared<FailingFileOps>(c.call, 1, c.err);
    EnvelopeLogger log(dir_, 30, {}, ops);
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(log.log(envelope(50, n), LogPath::sent));
    auto first = log.flush();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message().find(c.message), std::string::npos) << first.error().message();
    EXPECT_EQ(ops->failures(), 1);
    EXPECT_EQ(log.has_buffered(), !c.written);
    EXPECT_EQ(fs::exists(log.file_path()) ? records(read_file(log.file_path())).size() : 0u, c.written ? 3u : 0u);

    for (uint64_t n = 4; n <= 5; ++n) ASSERT_TRUE(log.log(envelope(50, n), LogPath::sent));
    auto ended = log.advance_epoch(31);
    ASSERT_TRUE(ended) << ended.error().to_string();
    auto on_disk = records(read_file(dir_ / "pellum-epoch-000030.cbor"));
    ASSERT_EQ(on_disk.size(), 5u);
    ASSERT_EQ(ended->records, 5u);
    std::vector<EnvelopeLogger::Leaf> file_leaves;
    for (size_t i = 0; i < on_disk.size(); ++i) {
      EXPECT_EQ(protocol::Envelope::from_cbor(on_disk[i])->nonce, i + 1);
      file_leaves.push_back(protocol::hash::hash_merkle_leaf(on_disk[i]));
    }
    EXPECT_EQ(ended->root, protocol::hash::merkle_root(file_leaves));
  }
}


base::Bytes framed(const protocol::Envelope& e) {
  auto cbor = *e.to_cbor();
  base::Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(cbor.size() >> (8 * i)));
  out.insert(out.end(), cbor.begin(), cbor.end());
  return out;
}

void write_file(const fs::path& p, const base::Bytes& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The records of a file, framed; the root the batch carries over their leaves.
EpochLogRoot root_of(const base::Bytes& file) {
  std::vector<EnvelopeLogger::Leaf> leaves;
  for (const auto& r : records(file)) leaves.push_back(protocol::hash::hash_merkle_leaf(r));
  return {protocol::hash::merkle_root(leaves), leaves.size()};
}

// The root the logger holds so far.
EpochLogRoot root_so_far(const EnvelopeLogger& log) { return {log.root(), log.leaf_count()}; }

fs::path log_cut(const fs::path& dir, uint64_t epoch, std::string_view n) {
  return dir / (EnvelopeLogger::file_name(epoch) + ".cut" + std::string(n));
}

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes the program's heap holds now (the sanitizer's allocator keeps
// its own count).
size_t heap_in_use() {
#ifdef LOGGER_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A day of the smallest records costs the logger no memory for its root,
// however many there are: 2^17 one-byte records, logged or read back from
// the day's file at start, leave the heap less than 2 MiB above where it
// was, the logger's buffers and day tallies included (a leaf kept a record
// would be 4 MiB more), and the root is the file's.
TEST_F(EnvelopeLoggerTest, TheDaysRootTakesNoMemoryARecord) {
  constexpr uint64_t kRecords = 1 << 17;
  constexpr int64_t kMostHeld = 2 << 20;
  struct Case {
    const char* name;
    bool from_file;  // read back by recover(), not logged
  } cases[] = {{"logged", false}, {"recovered", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    base::Bytes file;
    file.reserve(kRecords * 5);
    for (uint64_t i = 0; i < kRecords; ++i) file.insert(file.end(), {0x01, 0, 0, 0, static_cast<uint8_t>(i)});
    if (c.from_file) write_file(dir_ / EnvelopeLogger::file_name(60), file);

    const size_t before = heap_in_use();
    EnvelopeLogger log(dir_, 60);
    if (c.from_file) {
      auto found = log.recover(0);
      ASSERT_TRUE(found) << found.error().to_string();
      ASSERT_EQ(found->records, kRecords);
      ASSERT_FALSE(found->set_aside);
    } else {
      for (uint64_t i = 0; i < kRecords; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        ASSERT_TRUE(log.log_encoded(base::ByteView(&b, 1), LogPath::sent));
      }
      ASSERT_TRUE(log.flush());
    }
    const auto held = static_cast<int64_t>(heap_in_use()) - static_cast<int64_t>(before);
    EXPECT_LT(held, kMostHeld) << "the logger holds " << held << " bytes after " << kRecords << " records";
    RecordProperty(std::string("held_bytes_") + c.name, std::to_string(held));
    EXPECT_EQ(root_so_far(log), root_of(file));
    EXPECT_EQ(read_file(log.file_path()), file);
  }
}

// What one interrupted append can leave at the end of the day's file (a
// record cut short, zeros a crashed file system left) is cut back to the
// last whole record at start; the records written after it then read back
// with the earlier ones, and the leaves cover them all. A whole file is
// left as it is.
TEST_F(EnvelopeLoggerTest, ATornTailIsCutBackToTheLastWholeRecord) {
  const base::Bytes last = framed(envelope(40, 3));
  auto prefix = [&](size_t n) { return base::Bytes(last.begin(), last.begin() + static_cast<long>(n)); };
  const struct {
    const char* name;
    base::Bytes tail;
  } cases[] = {
      {"whole", {}},
      {"inside the length prefix", prefix(3)},
      {"length only", prefix(4)},
      {"inside the CBOR", prefix(last.size() - 1)},
      {"zeros", base::Bytes(4096, 0)},
      {"zeros ending inside a length", base::Bytes(4099, 0)},
      {"zeros, then a cut record", concat({base::Bytes(8, 0), prefix(3)})},
      {"bytes past a cut record's end", [&] {
         auto b = prefix(last.size() - 20);
         b.insert(b.end(), {0, 0, 0, 0, 1, 2});
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    const base::Bytes whole_records = concat({framed(envelope(40, 1)), framed(envelope(300, 2))});
    const uint64_t whole = whole_records.size();
    EnvelopeLogger log(dir_, 41);
    write_file(log.file_path(), concat({whole_records, c.tail}));

    auto found = log.recover(0);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_TRUE(found->found);
    EXPECT_FALSE(found->set_aside);
    EXPECT_EQ(found->kept_bytes, whole);
    EXPECT_EQ(found->cut_bytes, c.tail.size());
    EXPECT_EQ(found->records, 2u);
    ASSERT_EQ(found->recent.size(), 2u);
    EXPECT_EQ(found->recent[0].envelope.nonce, 1u);
    EXPECT_EQ(found->recent[1].envelope.nonce, 2u);
    EXPECT_EQ(fs::file_size(log.file_path()), whole);
    // What was cut is beside the log, byte for byte.
    if (c.tail.empty()) {
      EXPECT_FALSE(found->cut_to);
    } else {
      ASSERT_TRUE(found->cut_to);
      EXPECT_EQ(*found->cut_to, fs::path(log.file_path().string() + ".cut"));
      EXPECT_EQ(read_file(*found->cut_to), c.tail);
    }

    ASSERT_TRUE(log.log(envelope(40, 4), LogPath::sent));
    auto ended = log.advance_epoch(42);
    ASSERT_TRUE(ended) << ended.error().to_string();
    const base::Bytes file = read_file(dir_ / EnvelopeLogger::file_name(41));
    auto recs = records(file);
    ASSERT_EQ(recs.size(), 3u);
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(protocol::Envelope::from_cbor(recs[i])->nonce, i == 2 ? 4 : i + 1);
    EXPECT_EQ(*ended, root_of(file)) << "the root is the whole file's";
  }
}

// A length damaged near the end (a flipped bit, a bad sector) so that it
// runs past the end reads as a torn tail, and the whole records after it
// are not torn at all: the tail goes to a copy beside the log, with its
// paths bytes, before the file is cut, so every byte the node wrote is in
// the log folder. The copy is read for whole records past the damage, the
// damaged one too where its CBOR is intact, and their envelopes come back
// for the nonce marks, with their paths where the records line up.
TEST_F(EnvelopeLoggerTest, ALengthDamagedNearTheEndLosesNoRecord) {
  base::Bytes day;
  std::vector<size_t> starts;
  base::Bytes paths;
  for (uint64_t n = 1; n <= 12; ++n) {
    starts.push_back(day.size());
    auto r = framed(envelope(180 + n, n));
    day.insert(day.end(), r.begin(), r.end());
    paths.push_back(n % 2 == 0 ? 'b' : 'g');
  }
  const size_t damaged = 7;  // the eighth record: four whole ones after it
  auto with = [&](auto change) {
    base::Bytes b = day;
    change(b);
    return b;
  };
  const struct {
    const char* name;
    base::Bytes file;
    std::vector<uint64_t> moved;  // nonces read in the bytes cut
    bool paths_line_up;
  } cases[] = {
      {"a bit of the length flipped", with([&](base::Bytes& b) { b[starts[damaged] + 2] ^= 0x01; }),
       {8, 9, 10, 11, 12}, true},
      {"the length overwritten", with([&](base::Bytes& b) {
         const uint8_t len[] = {0x00, 0x00, 0x01, 0x00};
         std::copy(std::begin(len), std::end(len), b.begin() + static_cast<long>(starts[damaged]));
       }),
       {8, 9, 10, 11, 12}, true},
      {"the length and the start of the record overwritten", with([&](base::Bytes& b) {
         std::fill_n(b.begin() + static_cast<long>(starts[damaged]), 20, 0x01);
         b[starts[damaged] + 2] = 0x01;
         b[starts[damaged] + 3] = 0x00;
       }),
       {9, 10, 11, 12}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    EnvelopeLogger log(dir_, 48);
    write_file(log.file_path(), c.file);
    write_file(log.paths_path(), paths);
    auto found = log.recover(0);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_FALSE(found->set_aside);
    EXPECT_EQ(found->records, damaged);
    EXPECT_EQ(found->kept_bytes, starts[damaged]);
    ASSERT_TRUE(found->cut_to);
    // Nothing is lost: the day's file and the copy are the file as it was.
    EXPECT_EQ(concat({read_file(log.file_path()), read_file(*found->cut_to)}), c.file);
    EXPECT_EQ(read_file(log.paths_path()), base::Bytes(paths.begin(), paths.begin() + damaged));
    EXPECT_EQ(read_file(log.paths_path().string() + ".cut"), base::Bytes(paths.begin() + damaged, paths.end()));
    EXPECT_EQ(found->moved_records, c.moved.size());
    ASSERT_EQ(found->recent.size(), damaged + c.moved.size());
    for (size_t i = 0; i < found->recent.size(); ++i) {
      const auto& r = found->recent[i];
      const uint64_t nonce = i < damaged ? i + 1 : c.moved[i - damaged];
      EXPECT_EQ(r.envelope.nonce, nonce);
      const bool known = i < damaged || c.paths_line_up;
      EXPECT_EQ(r.path, known ? (nonce % 2 == 0 ? LogPath::bilateral : LogPath::gossip) : LogPath::unknown) << nonce;
    }
    EXPECT_EQ(root_so_far(log), root_of(read_file(log.file_path())));
  }
  // A second cut of the day takes the next name; the first copy stays.
  const base::Bytes first = read_file(log_cut(dir_, 48, ""));
  EnvelopeLogger log(dir_, 48);
  const base::Bytes tail = {9, 1, 0, 0, 7, 7};
  write_file(log.file_path(), concat({read_file(log.file_path()), tail}));
  auto found = log.recover(0);
  ASSERT_TRUE(found && found->cut_to);
  EXPECT_EQ(*found->cut_to, log_cut(dir_, 48, ".1"));
  EXPECT_EQ(read_file(*found->cut_to), tail);
  EXPECT_EQ(read_file(log_cut(dir_, 48, "")), first);
}

// A record that frames but does not decode (a type a later version adds) is
// a whole record: kept, in the middle as at the end, and in the root.
TEST_F(EnvelopeLoggerTest, AWholeRecordThatDoesNotDecodeIsKept) {
  const base::Bytes unknown = {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  const base::Bytes one = framed(envelope(40, 1));
  const base::Bytes two = framed(envelope(40, 2));
  const struct {
    const char* name;
    base::Bytes file;
  } cases[] = {
      {"in the middle", concat({one, unknown, two})},
      {"at the end", concat({one, two, unknown})},
      {"alone", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    EnvelopeLogger log(dir_, 45);
    write_file(log.file_path(), c.file);
    auto found = log.recover(0);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_FALSE(found->set_aside);
    EXPECT_EQ(found->cut_bytes, 0u);
    EXPECT_EQ(found->records, records(c.file).size());
    EXPECT_EQ(read_file(log.file_path()), c.file);
    EXPECT_EQ(found->recent.size(), records(c.file).size() - 1);
    EXPECT_EQ(root_so_far(log), root_of(c.file));
  }
}

// Damage that no interrupted append leaves loses no record: the file is set
// aside whole under a name that says so, with the paths beside it, and the
// day goes on in a fresh file whose leaves are the batch's.
TEST_F(EnvelopeLoggerTest, DamageIsSetAsideWholeAndTheDayGoesOnInAFreshFile) {
  base::Bytes day;
  std::vector<size_t> starts;
  for (uint64_t n = 1; n <= 31; ++n) {
    starts.push_back(day.size());
    auto r = framed(envelope(180 + n, n));
    day.insert(day.end(), r.begin(), r.end());
  }
  auto with = [&](auto change) {
    base::Bytes b = day;
    change(b);
    return b;
  };
  const struct {
    const char* name;
    base::Bytes file;
  } cases[] = {
      {"the fourth length overwritten", with([&](base::Bytes& b) {
         for (int i = 0; i < 4; ++i) b[starts[3] + i] = 0xa5;
       })},
      {"one bit of the fourth length flipped", with([&](base::Bytes& b) { b[starts[3]] ^= 0x04; })},
      {"the fourth length zeroed", with([&](base::Bytes& b) {
         for (int i = 0; i < 4; ++i) b[starts[3] + i] = 0;
       })},
      {"a length far past the end", with([](base::Bytes& b) { b.insert(b.end(), {0xff, 0xff, 0xff, 0x7f, 0x5a}); })},
      {"zeros in the middle", with([&](base::Bytes& b) { b.insert(b.begin() + starts[10], 4096, 0); })},
      {"a cut record after one that does not decode",
       with([](base::Bytes& b) { b.insert(b.end(), {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 9, 1, 0, 0, 7}); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    EnvelopeLogger log(dir_, 46);
    write_file(log.file_path(), c.file);
    const base::Bytes paths(31, 'g');
    write_file(log.paths_path(), paths);
    auto found = log.recover(0);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_TRUE(found->set_aside);
    EXPECT_EQ(*found->set_aside, fs::path(log.file_path().string() + ".damaged"));
    EXPECT_EQ(read_file(*found->set_aside), c.file) << "set aside byte for byte";
    EXPECT_EQ(read_file(log.paths_path().string() + ".damaged"), paths);
    EXPECT_FALSE(fs::exists(log.file_path()));
    EXPECT_EQ(root_so_far(log), (EpochLogRoot{protocol::hash::Digest{}, 0}));
    // Every whole record of the file is read, past the damage too, for the
    // nonce marks, with its path.
    EXPECT_EQ(found->moved_records, 31u);
    ASSERT_EQ(found->recent.size(), 31u);
    for (size_t i = 0; i < 31; ++i) {
      EXPECT_EQ(found->recent[i].envelope.nonce, i + 1);
      EXPECT_EQ(found->recent[i].path, LogPath::gossip);
    }

    ASSERT_TRUE(log.log(envelope(40, 40), LogPath::gossip));
    auto ended = log.advance_epoch(47);
    ASSERT_TRUE(ended);
    const base::Bytes fresh = read_file(dir_ / EnvelopeLogger::file_name(46));
    EXPECT_EQ(records(fresh).size(), 1u);
    EXPECT_EQ(*ended, root_of(fresh));
    EXPECT_EQ(read_file(dir_ / EnvelopeLogger::paths_name(46)), base::Bytes{'g'});
  }
  // A second damaged file of the day takes the next name.
  EnvelopeLogger log(dir_, 46);
  write_file(log.file_path(), cases[0].file);
  auto found = log.recover(0);
  ASSERT_TRUE(found && found->set_aside);
  EXPECT_EQ(*found->set_aside, fs::path(log.file_path().string() + ".damaged.1"));
  EXPECT_EQ(read_file(log.file_path().string() + ".damaged"), std::rbegin(cases)->file);
}

// The path beside each record comes back with it; records past the end of
// the paths file (a crash between the two writes) come back unknown, and the
// next write brings the paths file to one byte a record again.
TEST_F(EnvelopeLoggerTest, PathsComeBackBesideTheirRecords) {
  {
    EnvelopeLogger log(dir_, 50);
    ASSERT_TRUE(log.log(envelope(10, 1), LogPath::gossip));
    ASSERT_TRUE(log.log(envelope(10, 2), LogPath::bilateral));
    ASSERT_TRUE(log.log(envelope(10, 3), LogPath::sent));
    ASSERT_TRUE(log.flush());
  }
  EXPECT_EQ(read_file(dir_ / EnvelopeLogger::paths_name(50)), (base::Bytes{'g', 'b', 's'}));
  fs::resize_file(dir_ / EnvelopeLogger::paths_name(50), 1);
  EnvelopeLogger log(dir_, 50);
  auto found = log.recover(0);
  ASSERT_TRUE(found) << found.error().to_string();
  std::vector<LogPath> paths;
  for (const auto& r : found->recent) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<LogPath>{LogPath::gossip, LogPath::unknown, LogPath::unknown}));
  ASSERT_TRUE(log.log(envelope(10, 4), LogPath::bilateral));
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(read_file(dir_ / EnvelopeLogger::paths_name(50)), (base::Bytes{'g', '?', '?', 'b'}));
}

// An earlier day's file is only read: its last envelopes come back with
// their paths, and the file stays as it was, torn tail and all.
TEST_F(EnvelopeLoggerTest, AnEarlierDayIsReadAndLeftAsItIs) {
  {
    EnvelopeLogger before(dir_, 60);
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(before.log(envelope(10, n), LogPath::gossip));
    ASSERT_TRUE(before.flush());
  }
  const auto file = dir_ / EnvelopeLogger::file_name(60);
  std::ofstream(file, std::ios::binary | std::ios::app) << "\x09\x01";
  const base::Bytes bytes = read_file(file);
  EnvelopeLogger log(dir_, 61);
  auto got = log.recent_of(60, 0);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->back().envelope.nonce, 3u);
  EXPECT_EQ(got->back().path, LogPath::gossip);
  EXPECT_EQ(read_file(file), bytes);
  auto none = log.recent_of(59, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The envelopes handed back are those at the end of the file, back to the
// last one stamped before the bound; a record in the middle that does not
// decode is skipped, not cut. Without a file nothing is read or created.
TEST_F(EnvelopeLoggerTest, RecoverHandsBackTheEndOfTheFileDownToTheBound) {
  auto stamped = [](uint64_t nonce, uint64_t ts) {
    auto e = envelope(10, nonce);
    e.timestamp = ts;
    return framed(e);
  };
  base::Bytes file;
  for (auto [nonce, ts] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 100}, {2, 300}, {3, 150}, {4, 400}}) {
    auto r = stamped(nonce, ts);
    file.insert(file.end(), r.begin(), r.end());
  }
  const base::Bytes not_envelope = {3, 0, 0, 0, 0xa1, 0x01, 0x02};
  file.insert(file.end(), not_envelope.begin(), not_envelope.end());
  auto r = stamped(5, 500);
  file.insert(file.end(), r.begin(), r.end());
  const struct {
    uint64_t since;
    std::vector<uint64_t> nonces;
  } cases[] = {
      {0, {1, 2, 3, 4, 5}},
      {150, {2, 3, 4, 5}},
      {200, {4, 5}},  // the record stamped 150 ends the search, though 300 comes before it
      {450, {5}},
      {600, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    EnvelopeLogger log(dir_, 42);
    write_file(log.file_path(), file);
    auto found = log.recover(c.since);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->cut_bytes, 0u);
    EXPECT_EQ(found->records, 6u);
    std::vector<uint64_t> nonces;
    for (const auto& e : found->recent) nonces.push_back(e.envelope.nonce);
    EXPECT_EQ(nonces, c.nonces);
  }

  fs::remove_all(dir_);
  EnvelopeLogger none(dir_, 43);
  auto found = none.recover(0);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_FALSE(found->found);
  EXPECT_FALSE(fs::exists(dir_));
}

// A read or a cut that fails is reported with the file's name; a failed cut
// leaves the file as it was.
TEST_F(EnvelopeLoggerTest, AFailedRecoveryIsReportedAndChangesNothing) {
  using Call = FailingFileOps::Call;
  const struct {
    const char* name;
    Call call;
    std::string message;
  } cases[] = {
      {"pread", Call::pread, "cannot read"},
      {"ftruncate", Call::ftruncate, "ends in a torn record; cutting it back to"},
      {"fstat", Call::fstat, "cannot stat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    base::Bytes file = framed(envelope(40, 1));
    file.insert(file.end(), {9, 9});
    auto ops = std::make_shared<FailingFileOps>(c.call, 1, EIO);
    EnvelopeLogger log(dir_, 44, {}, ops);
    write_file(log.file_path(), file);
    auto found = log.recover(0);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message().find(c.message), std::string::npos) << found.error().message();
    EXPECT_NE(found.error().message().find(log.file_path().string()), std::string::npos);
    EXPECT_EQ(fs::file_size(log.file_path()), file.size());
  }
}

// A tail that cannot be copied out (the disk that tore the record is still
// full) is not cut: the file is set aside whole, which a rename does without
// room, and the day goes on in a fresh file.
TEST_F(EnvelopeLoggerTest, ATailThatCannotBeCopiedOutSetsTheFileAside) {
  const base::Bytes file = concat({framed(envelope(40, 1)), framed(envelope(40, 2)), {9, 1, 0, 0, 7}});
  auto ops = std::make_shared<FailingFileOps>(FailingFileOps::Call::fsync, 1, ENOSPC);
  EnvelopeLogger log(dir_, 49, {}, ops);
  write_file(log.file_path(), file);
  auto found = log.recover(0);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(found->cut_failed);
  EXPECT_NE(found->cut_failed->message().find("No space left on device"), std::string::npos)
      << found->cut_failed->message();
  EXPECT_FALSE(found->cut_to);
  ASSERT_TRUE(found->set_aside);
  EXPECT_EQ(read_file(*found->set_aside), file) << "set aside byte for byte";
  EXPECT_FALSE(fs::exists(log.file_path()));
  EXPECT_EQ(root_so_far(log), (EpochLogRoot{protocol::hash::Digest{}, 0}));
  ASSERT_EQ(found->recent.size(), 2u);
  EXPECT_EQ(found->recent[1].envelope.nonce, 2u);
}

}  // namespace
}  // namespace node
