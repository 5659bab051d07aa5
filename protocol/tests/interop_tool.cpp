// protocol_interop_tool: the C++ side of the cross-check against an
// independent JavaScript encoder (tests/interop/protocol/).
//
//   protocol_interop_tool check    < lines of {"wire_hex", "now"}
//   protocol_interop_tool build    < lines of envelope fields and a seed
//   protocol_interop_tool payload  < lines of {"type", "hex"}
//   protocol_interop_tool batch    < lines of behaviour batches
//
// Every input line gives one JSON line out. Large integers travel as decimal
// texts, bytes as lowercase hex.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

#include "protocol/batch.hpp"
#include "protocol/envelope.hpp"
#include "protocol/payload.hpp"
#include "../../tests/interop/json_lines_tool.hpp"

namespace {

using nlohmann::json;
using namespace protocol;

// Throws on anything that isn't hex, so a malformed line leaves the command at once and becomes
// the "input" reply built by the lambda in main.
base::Bytes unhex(const json& j) {
  auto b = base::from_hex(j.get<std::string>());
  if (!b) throw std::runtime_error("bad hex");
  return *b;
}

// The length must be exactly N, so fixed<32> takes 64 hex digits. It is checked before std::copy,
// which knows no bound on out and would write past the array for a longer input.
template <size_t N>
std::array<uint8_t, N> fixed(const json& j) {
  auto b = unhex(j);
  if (b.size() != N) throw std::runtime_error("bad length");
  std::array<uint8_t, N> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Takes a JSON number or a decimal text. The text form keeps values above 2^53 exact, which a
// JavaScript number can't do.
uint64_t u64(const json& j) { return j.is_string() ? std::stoull(j.get<std::string>()) : j.get<uint64_t>(); }

// Expects decimal digits after an optional minus. Digits are added from the left and the sign is
// applied last: "-120" goes 1, 12, 120, then -120. An empty text gives 0.
cbor::int128 i128(const std::string& s) {
  bool neg = !s.empty() && s[0] == '-';
  cbor::int128 v = 0;
  for (size_t i = neg ? 1 : 0; i < s.size(); ++i) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

// A decode failure ends here with stage "decode". After that the re-encoded bytes are reported
// even when validation fails, so the other side can compare the encoding of an envelope that is
// rejected.
json check(const json& in) {
  auto wire = unhex(in["wire_hex"]);
  auto env = Envelope::from_cbor(wire);
  if (!env) return {{"ok", false}, {"stage", "decode"}, {"error", env.error().message()}};
  auto again = env->to_cbor();
  json out = {{"reencoded_hex", base::to_hex(*again)}, {"msg_type", display_name(env->msg_type)}};
  // Puts the last seen nonce just below the envelope's own: nonce 5 is checked against 4. Nonce 0
  // stays at 0, because the unsigned subtraction would wrap to the largest value. The sender
  // passed to validate is also the envelope's own.
  uint64_t last_seen = env->nonce > 0 ? env->nonce - 1 : 0;
  auto valid = env->validate(last_seen, env->sender, u64(in["now"]));
  out["ok"] = valid.has_value();
  if (!valid) {
    out["stage"] = "validate";
    out["error"] = valid.error().message();
  }
  return out;
}

// The seed gives the key pair, so the same input line leads to the same sender key on each run.
json build(const json& in) {
  auto key = ed25519::SigningKey::from_seed(fixed<32>(in["seed_hex"]));
  auto type = msg_type_from_code(in["msg_type"].get<uint16_t>());
  if (!type) throw std::runtime_error("bad msg_type");
  auto env = Envelope::build(*type, key.public_key(), fixed<32>(in["recipient_hex"]), u64(in["slot"]),
                             u64(in["nonce"]), fixed<16>(in["conversation_id_hex"]), unhex(in["payload_hex"]), key);
  // A fixed timestamp, so that the JavaScript side can rebuild the same bytes.
  env.timestamp = u64(in["timestamp"]);
  // Has to come after the timestamp is replaced, so that the signature is made from the envelope's
  // final fields.
  env.sign(key);
  return {{"wire_hex", base::to_hex(*env.to_cbor())}};
}

// P needs a static decode returning a value or an error, and an encode. Comparing the re-encoded
// bytes with the input shows whether a field was lost or written in another form.
template <class P>
json payload_round_trip(const base::Bytes& bytes) {
  auto p = P::decode(bytes);
  if (!p) return {{"ok", false}, {"error", p.error().message()}};
  return {{"ok", true}, {"reencoded_hex", base::to_hex(p->encode())}};
}

// A payload that fails to decode is an ordinary reply without a stage; an unknown type name throws
// and is reported as an input error.
json payload_cmd(const json& in) {
  auto bytes = unhex(in["hex"]);
  auto type = in["type"].get<std::string>();
  if (type == "deliver") return payload_round_trip<DeliverPayload>(bytes);
  if (type == "feedback") return payload_round_trip<FeedbackPayload>(bytes);
  if (type == "broadcast") return payload_round_trip<BroadcastPayload>(bytes);
  // Reported by its decoded fields instead of a second encoding.
  if (type == "notarize_bid") {
    auto p = NotarizeBidPayload::decode(bytes);
    if (!p) return {{"ok", false}, {"error", p.error().message()}};
    return {{"ok", true}, {"bid_type", p->bid_type}, {"opaque_hex", base::to_hex(p->opaque)}};
  }
  throw std::runtime_error("bad payload type");
}

BehaviorBatch batch_from_json(const json& in) {
  BehaviorBatch b;
  b.agent_id = fixed<32>(in["agent_id"]);
  b.epoch_number = u64(in["epoch_number"]);
  b.slot_start = u64(in["slot_start"]);
  b.slot_end = u64(in["slot_end"]);
  b.message_count = in["message_count"].get<uint32_t>();
  // Reads indexes 0 to 15, so the input has to carry all sixteen counts, zeros included.
  for (size_t i = 0; i < 16; ++i) b.msg_type_counts[i] = in["msg_type_counts"][i].get<uint32_t>();
  b.unique_counterparties = in["unique_counterparties"].get<uint32_t>();
  b.tasks_completed = in["tasks_completed"].get<uint32_t>();
  b.notarizations = in["notarizations"].get<uint32_t>();
  b.disputes = in["disputes"].get<uint32_t>();
  // Entries are arrays read by position, and the braces fill the struct in its member order, so
  // the order of elements here must follow that of the members. The third element is a decimal
  // text because it may be negative or wider than 64 bits.
  for (const auto& e : in["bid_values"])
    b.bid_values.push_back({fixed<16>(e[0]), fixed<32>(e[1]), i128(e[2].get<std::string>()), u64(e[3])});
  for (const auto& e : in["task_selections"]) b.task_selections.push_back({fixed<16>(e[0]), fixed<32>(e[1]), u64(e[2])});
  for (const auto& e : in["verifier_ids"]) b.verifier_ids.push_back({fixed<16>(e[0]), fixed<32>(e[1]), u64(e[2])});
  for (const auto& e : in["feedback_events"])
    b.feedback_events.push_back({fixed<16>(e[0]), fixed<32>(e[1]), e[2].get<int8_t>(), e[3].get<uint8_t>(),
                                 e[4].get<uint8_t>(), u64(e[5])});
  b.overflow = in["overflow"].get<bool>();
  b.overflow_data_hash = fixed<32>(in["overflow_data_hash"]);
  b.log_merkle_root = fixed<32>(in["log_merkle_root"]);
  return b;
}

// Gives both the encoding and the hash, so a mismatch can be placed: differing bytes point to the
// encoder, equal bytes with differing hashes to the hashing.
json batch(const json& in) {
  auto b = batch_from_json(in);
  return {{"cbor_hex", base::to_hex(*b.to_cbor())}, {"hash_hex", base::to_hex(*b.batch_hash())}};
}

}  // namespace

int main(int argc, char** argv) {
  return interop::run_json_lines(
      argc, argv, "protocol_interop_tool check|build|payload|batch",
      {{"check", check}, {"build", build}, {"payload", payload_cmd}, {"batch", batch}},
      [](const std::exception& e) -> json { return json{{"ok", false}, {"stage", "input"}, {"error", e.what()}}; });
}
