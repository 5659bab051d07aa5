// Our peer ids and multiaddrs against js-libp2p's (@libp2p/crypto,
// @libp2p/peer-id, @multiformats/multiaddr), run under the pinned Node 22.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hex.hpp"
#include "identity/identity.hpp"
#include "p2p/multiaddr.hpp"

namespace {

using nlohmann::json;

json run_js(const std::string& script, const json& input) {
  char tmpl[] = "/tmp/pellum-interop-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  std::string text = input.dump();
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string cmd = std::string("timeout 60 ") + PELLUM_JS_NODE + " " + PELLUM_JS_DIR + "/" + script + " < " + tmpl;
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = p ? pclose(p) : -1;
  unlink(tmpl);
  EXPECT_EQ(status, 0) << cmd;
  return json::parse(out, nullptr, false);
}

p2p::ed25519::Seed seed_of(const std::string& h) {
  auto b = *base::from_hex(h);
  p2p::ed25519::Seed s;
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

std::string rsa_public_key_protobuf() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  base::Bytes pb = {0x08, 0x00, 0x12};
  for (size_t v = static_cast<size_t>(len); ; v >>= 7) {
    if (v < 0x80) {
      pb.push_back(static_cast<uint8_t>(v));
      break;
    }
    pb.push_back(static_cast<uint8_t>(v | 0x80));
  }
  pb.insert(pb.end(), der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return base::to_hex(pb);
}

TEST(Interop, PeerIdsMatchJsLibp2p) {
  std::vector<std::string> seeds = {
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",  // RFC 8032 test 1
      "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",  // RFC 8032 test 2
      "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",  // RFC 8032 test 3
      std::string(64, '0'),
      std::string(64, 'f'),
  };
  for (int i = 0; i < 5; ++i) seeds.push_back(base::to_hex(p2p::Keypair::generate().signing_key().seed()));
  std::vector<std::string> keys = {
      "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
      "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
      rsa_public_key_protobuf(),
  };
  json js = run_js("peer_ids.mjs", {{"seeds", seeds}, {"public_keys", keys}});
  ASSERT_TRUE(js.is_object()) << js;

  ASSERT_EQ(js["seeds"].size(), seeds.size());
  for (const auto& s : js["seeds"]) {
    std::string seed_hex = s["seed"];
    auto kp = p2p::Keypair::from_seed(seed_of(seed_hex));
    auto seed = kp.signing_key().seed();
    protocol::ed25519::Seed pseed;
    std::copy(seed.begin(), seed.end(), pseed.begin());
    auto id = identity::AgentIdentity::from_signing_key(protocol::ed25519::SigningKey::from_seed(pseed));
    EXPECT_EQ(id.agent_id_hex(), s["agent_id"]) << seed_hex;
    EXPECT_EQ(base::to_hex(kp.public_key().to_protobuf()), s["public_key"]) << seed_hex;
    EXPECT_EQ(id.peer_id().to_string(), s["peer_id"]) << seed_hex;
    EXPECT_EQ(id.peer_id().to_cid_string(), s["cid"]) << seed_hex;
    auto parsed = p2p::PeerId::parse(std::string(s["cid"]));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id.peer_id());
  }
  EXPECT_EQ(js["seeds"][0]["agent_id"], "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(js["seeds"][0]["peer_id"], "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");

  ASSERT_EQ(js["keys"].size(), keys.size());
  for (const auto& k : js["keys"]) {
    std::string pk_hex = k["public_key"];
    ASSERT_FALSE(k.contains("error")) << k;
    auto pk = p2p::PublicKey::from_protobuf(*base::from_hex(pk_hex));
    ASSERT_TRUE(pk) << pk_hex;
    EXPECT_EQ(p2p::PeerId::from_public_key(*pk).to_string(), k["peer_id"]) << pk_hex;
  }
}

TEST(Interop, MultiaddrsMatchJsMultiaddr) {
  std::string peer = p2p::PeerId::random().to_string();
  std::vector<std::string> valid = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip4/0.0.0.0/tcp/9000",
      "/ip4/255.255.255.255/udp/65535/quic-v1",
      "/ip6/::1/tcp/0",
      "/ip6/2001:db8::8:800:200c:417a/udp/9000/quic-v1",
      "/ip6/::ffff:1.2.3.4/tcp/1",
      "/dns/example.com/tcp/443/wss",
      "/dns4/boot-1.pellum.network/tcp/9000/p2p/" + peer,
      "/dns6/ipv6.example/tcp/80/ws",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
      "/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/p2p-circuit/p2p/12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV",
      "/p2p/" + peer,
      "/ip4/10.0.0.1/tcp/443/tls/sni/example.com/ws",
      "/ip4/10.0.0.1/udp/1/quic/webtransport",
      "/ip4/10.0.0.1/udp/1/webrtc-direct",
      "/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/p2p-circuit/webrtc",
      "/ip6/fe80::1/ip6zone/eth0/tcp/1",
      "/ip4/1.2.3.4/tcp/80/http",
      "/ip4/1.2.3.4/tcp/1/noise",
      "/ip4/1.2.3.4/sctp/5",
      "/ip4/1.2.3.4/dccp/6",
  };
  std::vector<std::string> invalid = {
      "/ip4/1.2.3", "/ip4/256.0.0.1/tcp/1", "/tcp/65536", "/tcp/x", "/foo/1", "/p2p/notapeer", "/ip6/1:2:3/tcp/1",
      "/dns4", "/ip4/1.2.3.4/tcp",
  };
  std::vector<std::string> texts = valid;
  texts.insert(texts.end(), invalid.begin(), invalid.end());
  std::vector<std::string> binaries;
  for (const auto& t : valid) {
    auto a = p2p::Multiaddr::parse(t);
    ASSERT_TRUE(a) << t << ": " << a.error().to_string();
    binaries.push_back(base::to_hex(a->to_bytes()));
  }
  json js = run_js("multiaddrs.mjs", {{"texts", texts}, {"binaries", binaries}});
  ASSERT_TRUE(js.is_object()) << js;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& r = js["texts"][i];
    auto ours = p2p::Multiaddr::parse(texts[i]);
    if (i < valid.size()) {
      ASSERT_FALSE(r.contains("error")) << texts[i] << ": " << r;
      EXPECT_EQ(base::to_hex(ours->to_bytes()), r["bytes"]) << texts[i];
      // IPv4-mapped IPv6 prints in dotted form here (RFC 5952 §5), in hex
      // groups there; both read back to the same bytes.
      auto theirs = p2p::Multiaddr::parse(std::string(r["printed"]));
      ASSERT_TRUE(theirs) << r["printed"];
      EXPECT_EQ(*theirs, *ours) << texts[i];
      if (texts[i].find("::ffff:") == std::string::npos) {
        EXPECT_EQ(ours->to_string(), r["printed"]) << texts[i];
      }
    } else {
      EXPECT_TRUE(r.contains("error")) << texts[i] << ": " << r;
      EXPECT_FALSE(ours) << texts[i];
    }
  }
  for (size_t i = 0; i < binaries.size(); ++i) {
    const auto& r = js["binaries"][i];
    ASSERT_FALSE(r.contains("error")) << binaries[i] << ": " << r;
    EXPECT_EQ(r["again"], binaries[i]);
    EXPECT_EQ(p2p::Multiaddr::parse(std::string(r["text"]))->to_bytes(), *base::from_hex(binaries[i]));
  }
}

}  // namespace
