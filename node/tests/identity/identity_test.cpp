/*
 * Checks how a node's Ed25519 identity is derived from a 32-byte seed, and how the key file
 * holding that seed is read, created and protected. The fixture gives each test a new directory
 * under /tmp and raw file access, so files are prepared and inspected without the code under test.
 * Tests that care about logging go through logged(), which captures stdout around one
 * load_or_generate call; that relies on the log set up in SetUp. The cases cover a usable file, a
 * missing one, and files or paths that must be refused without a change on disk.
 */
#include "identity/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/hex.hpp"
#include "base/log.hpp"

namespace fs = std::filesystem;
using identity::AgentIdentity;

namespace {

class KeyFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pellum-identity-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::log::init("pellum_node=info", false);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void write(const fs::path& p, const base::Bytes& b) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the caller loads it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static base::Bytes read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Runs load_or_generate and returns what it logged.
  static std::string logged(const fs::path& p, base::Result<AgentIdentity>& out) {
    // The result goes out through a parameter because the return value is the captured text. Only
    // what is printed during this one call is caught.
    testing::internal::CaptureStdout();
    out = AgentIdentity::load_or_generate(p);
    return testing::internal::GetCapturedStdout();
  }
  fs::path dir_;
};

TEST_F(KeyFile, SeedGivesAgentIdAndPeerIdOfOneKey) {
  auto seed = *base::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  write(dir_ / "k", seed);
  auto id = AgentIdentity::load(dir_ / "k");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->agent_id_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(id->peer_id().to_string(), "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");
  EXPECT_EQ(id->verifying_key, id->agent_id);
  EXPECT_EQ(id->libp2p_keypair.signing_key().public_key(), id->agent_id);
  // An Ed25519 peer id contains the public key itself, so the key can be read back from the id and
  // compared.
  auto embedded = id->peer_id().public_key();
  ASSERT_TRUE(embedded);
  EXPECT_EQ(*embedded->as_ed25519(), id->agent_id);
}

// Code that builds an identity in memory (tests, benchmarks) must get the
// very identity a key file holding the same seed gives, with the envelope key
// and the libp2p key one key.
TEST_F(KeyFile, FromSeedIsWhatTheKeyFileGives) {
  protocol::ed25519::Seed seed{};
  // Gives 1, 4, 7 up to 94, with no value repeated, so a swapped or dropped byte would change the
  // key.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(3 * i + 1);
  write(dir_ / "k", base::Bytes(seed.begin(), seed.end()));
  auto loaded = AgentIdentity::load(dir_ / "k");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto made = AgentIdentity::from_seed(seed);
  EXPECT_EQ(made.agent_id, loaded->agent_id);
  EXPECT_EQ(made.verifying_key, made.agent_id);
  EXPECT_EQ(made.peer_id(), loaded->peer_id());
  EXPECT_EQ(made.signing_key.seed(), seed);
  EXPECT_EQ(made.libp2p_keypair.signing_key().seed(), seed);
  const base::Bytes msg{'e', 'n', 'v'};
  // Ed25519 signatures are deterministic: the same key and message give the same bytes, so equal
  // signatures show that both members sign with one key.
  EXPECT_EQ(made.signing_key.sign(msg), made.libp2p_keypair.sign(msg));
  EXPECT_EQ(made.signing_key.sign(msg), loaded->signing_key.sign(msg));
  // A different seed (a 1 followed by zeros) must give a different id, which rules out a constant
  // result.
  EXPECT_NE(AgentIdentity::from_seed(protocol::ed25519::Seed{1}).agent_id, made.agent_id);
}

TEST_F(KeyFile, ExistingFileIsLoadedAndNeverWritten) {
  base::Bytes seed(32, 0xff);  // any 32 bytes are a seed
  write(dir_ / "k", seed);
  ::chmod((dir_ / "k").c_str(), 0644);  // used whatever its mode
  auto before = fs::last_write_time(dir_ / "k");
  // Results start out as failures, so a success seen below can only come from the call.
  base::Result<AgentIdentity> a = base::fail(""), b = base::fail("");
  std::string log = logged(dir_ / "k", a);
  logged(dir_ / "k", b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->agent_id, b->agent_id);
  EXPECT_EQ(a->peer_id(), b->peer_id());
  EXPECT_EQ(read(dir_ / "k"), seed);
  // Catches a rewrite with identical bytes, which the comparison of contents above would miss.
  EXPECT_EQ(fs::last_write_time(dir_ / "k"), before);
  std::string want = " INFO pellum_node::identity: Loaded identity from \"" + (dir_ / "k").string() +
                     "\" peer_id=" + a->peer_id().to_string() + " agent_id=" + a->agent_id_hex() + "\n";
  // Compares the end of the output, so whatever the logger prints before the level does not
  // matter.
  EXPECT_TRUE(log.ends_with(want)) << log;
}

TEST_F(KeyFile, WrongLengthIsRefusedAndLeftAlone) {
  // Covers the empty file, both neighbours of 32 and twice the length. An empty file counts as a
  // bad key, not as a missing one, so no new key is put in its place.
  for (size_t n : {0, 1, 31, 33, 64}) {
    base::Bytes content(n, 0x41);
    write(dir_ / "k", content);
    base::Result<AgentIdentity> id = base::fail("");
    std::string log = logged(dir_ / "k", id);
    ASSERT_FALSE(id) << n;
    EXPECT_EQ(id.error().report(), "invalid key file: expected 32 bytes");
    EXPECT_EQ(read(dir_ / "k"), content);
    EXPECT_EQ(log, "");
  }
}

TEST_F(KeyFile, MissingFileIsCreatedOnceWithOwnerOnlyMode) {
  // With the umask cleared, the 0600 checked below must come from the code that creates the file.
  // The umask belongs to the whole process, so it is restored before the first assertion that
  // could leave the test.
  mode_t old = ::umask(0);
  base::Result<AgentIdentity> made = base::fail("");
  std::string log = logged(dir_ / "k", made);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_NE(log.find(" INFO pellum_node::identity: Generated new identity, saved to \"" + (dir_ / "k").string() +
                     "\" peer_id=" + made->peer_id().to_string() + " agent_id=" + made->agent_id_hex()),
            std::string::npos)
      << log;
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "k").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto seed = made->signing_key.seed();
  // The file holds the raw seed and nothing else, the same form load reads.
  EXPECT_EQ(read(dir_ / "k"), base::Bytes(seed.begin(), seed.end()));

  // A second start finds the file, loads the same identity and logs it as loaded, not generated.
  base::Result<AgentIdentity> again = base::fail("");
  log = logged(dir_ / "k", again);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->agent_id, made->agent_id);
  EXPECT_NE(log.find("Loaded identity from"), std::string::npos);
}

TEST_F(KeyFile, DanglingLinkGetsItsTargetCreated) {
  fs::create_directory(dir_ / "keys");
  // The relative target is resolved from the directory holding the link, not from the working
  // directory, so the key belongs in dir_/keys.
  fs::create_symlink("keys/real.key", dir_ / "link");
  auto id = AgentIdentity::load_or_generate(dir_ / "link");
  ASSERT_TRUE(id) << id.error().to_string();
  // The link must survive: the key is created at its target, not put in the link's place.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(fs::file_size(dir_ / "keys/real.key"), 32u);
  EXPECT_EQ(AgentIdentity::load(dir_ / "link")->agent_id, id->agent_id);
}

// Every failure other than "not there" is reported and generates nothing.
TEST_F(KeyFile, OtherFailuresAreReportedAndNothingIsWritten) {
  write(dir_ / "plain", base::Bytes(32, 1));
  fs::create_directory(dir_ / "adir");
  // Two links pointing at each other never resolve, which gives the "too many levels" error.
  fs::create_symlink("loop2", dir_ / "loop1");
  fs::create_symlink("loop1", dir_ / "loop2");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir_ / "adir", "Is a directory (os error 21)"},
      {dir_ / "plain" / "k", "Not a directory (os error 20)"},
      {dir_ / "loop1", "Too many levels of symbolic links (os error 40)"},
      {dir_ / "missing" / "k", "No such file or directory (os error 2)"},  // generated, but cannot be saved
  };
  for (const auto& c : cases) {
    auto before = fs::recursive_directory_iterator(dir_);
    // Counts the entries below the directory, four here: plain, adir and the two links. An equal
    // count after the call shows that no key or leftover temporary file was added; the content of
    // plain is checked after the loop.
    size_t entries = static_cast<size_t>(std::distance(before, fs::recursive_directory_iterator()));
    base::Result<AgentIdentity> id = base::fail("");
    std::string log = logged(c.path, id);
    ASSERT_FALSE(id) << c.path;
    EXPECT_EQ(id.error().report(), c.error) << c.path;
    // This also holds for the missing directory: a key that could not be saved is not announced as
    // generated.
    EXPECT_EQ(log, "") << c.path;
    auto after = fs::recursive_directory_iterator(dir_);
    EXPECT_EQ(static_cast<size_t>(std::distance(after, fs::recursive_directory_iterator())), entries) << c.path;
  }
  EXPECT_EQ(read(dir_ / "plain"), base::Bytes(32, 1));
}

// Two starts racing on one path: the loser must not replace the winner's key.
TEST_F(KeyFile, SaveNeverReplacesAFile) {
  write(dir_ / "k", base::Bytes(32, 7));
  // A fresh random key, so an overwrite would show up in the bytes read back below.
  auto other = AgentIdentity::from_signing_key(protocol::ed25519::SigningKey::generate());
  auto saved = AgentIdentity::save(other, dir_ / "k");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read(dir_ / "k"), base::Bytes(32, 7));
}

TEST(Quoted, EscapesLikeADebugString) {
  EXPECT_EQ(identity::quoted("pellum-identity.key"), "\"pellum-identity.key\"");
  EXPECT_EQ(identity::quoted("a \"b\"\\c\nd\x01"), "\"a \\\"b\\\"\\\\c\\nd\\u{1}\"");
}

}  // namespace
