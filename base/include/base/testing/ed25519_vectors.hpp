// RFC 8032 section 7.1, tests 1 to 3 (Ed25519 without context or prehash):
// seed, public key, message and signature, all as hex. Every Ed25519 wrapper
// the tests check (base's, the p2p keys', the protocol's) answers to the same
// table, so a mistyped digit shows in all of them at once rather than making
// one of them agree with itself.
//
//   for (const auto& v : base::testing::kRfc8032Vectors) ...
#pragma once

#include <array>
#include <cstdint>

namespace base::testing {

struct Ed25519Vector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

inline constexpr std::array<Ed25519Vector, 3> kRfc8032Vectors{{
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
     "5bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
     "b4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716e"
     "d28dc027beceea1ec40a"},
}};

// The identity point (order 1) as public key, with R the identity and S = 0
// as signature: [0]B = R + [h]A holds for every message, so the ordinary
// RFC 8032 equation accepts it and only a strict verifier, which refuses
// small-order points, tells it from a real signature.
inline constexpr std::array<uint8_t, 32> kIdentityPointKey{1};
inline constexpr std::array<uint8_t, 64> kIdentityPointSignature{1};

}  // namespace base::testing
