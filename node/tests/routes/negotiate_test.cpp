/*
 * Checks the bytes that negotiate_payload builds from each kind of request: a 16-byte amount and
 * then the terms as JSON text.
 */
#include "routes/negotiate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Skips the amount by default. The cast is there because iterator offsets are signed.
std::string text_of(const base::Bytes& b, size_t from = 16) {
  return std::string(b.begin() + static_cast<long>(from), b.end());
}

TEST(NegotiatePayload, WorkedExample) {
  api::NegotiateProposeRequest r;
  r.recipient = std::string(64, 'a');
  r.amount_usdc_micro = 1500000;
  r.message = "hi";
  const base::Bytes p = api::negotiate_payload(r);
  // 16 bytes of amount and 31 of JSON. The amount, 1500000 or 0x16e360, is written lowest byte
  // first.
  ASSERT_EQ(p.size(), 47u);
  EXPECT_EQ(base::to_hex({p.data(), 16}), "60e31600000000000000000000000000");
  EXPECT_EQ(text_of(p), R"({"max_rounds":2,"message":"hi"})");
}

TEST(NegotiatePayload, TermsPerStep) {
  api::NegotiateProposeRequest all;
  // Zero and the empty string count as given: they are written out, and 0 does not turn into the
  // default of 2.
  all.max_rounds = 0;
  all.message = "m";
  all.token_mint = "";
  all.payment_tx = "tx";
  all.payment_usd_micro = 0;
  // The largest 64-bit value must come out digit for digit, not rounded as a floating-point number
  // would be.
  all.total_price_usd_micro = 18446744073709551615ull;
  api::NegotiateProposeRequest minimal;

  api::NegotiateCounterRequest counter;
  counter.round = 1;
  api::NegotiateCounterRequest counter_full;
  counter_full.round = 3;
  counter_full.max_rounds = 5;
  counter_full.message = "x";
  counter_full.token_mint = "USDC";

  api::NegotiateAcceptRequest accept;
  api::NegotiateAcceptRequest accept_full;
  accept_full.message = "ok";
  accept_full.token_mint = "m";
  accept_full.downpayment_usd_micro = 10;
  accept_full.remaining_usd_micro = 90;

  // Fields left unset are missing from the terms, except `message`, and `max_rounds` where the
  // step has it.
  const struct {
    base::Bytes payload;
    std::string terms;
  } cases[] = {
      {api::negotiate_payload(all),
       R"({"max_rounds":0,"message":"m","payment_tx":"tx","payment_usd_micro":0,"token_mint":"",)"
       R"("total_price_usd_micro":18446744073709551615})"},
      {api::negotiate_payload(minimal), R"({"max_rounds":2,"message":""})"},
      {api::negotiate_payload(counter), R"({"max_rounds":2,"message":"","round":1})"},
      {api::negotiate_payload(counter_full), R"({"max_rounds":5,"message":"x","round":3,"token_mint":"USDC"})"},
      {api::negotiate_payload(accept), R"({"message":""})"},
      {api::negotiate_payload(accept_full),
       R"({"downpayment_usd_micro":10,"message":"ok","remaining_usd_micro":90,"token_mint":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.payload), c.terms);
}

}  // namespace
