// The JSON body reader on arbitrary bytes: it must answer every input with a
// record or an error, never crash, and agree with itself on the same input.
#include <cstddef>
#include <cstdint>

#include "api/json_record.hpp"
#include "api/sample_record.hpp"

using api_test::kSample;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::Request req;
  req.method = "POST";
  req.headers.push_back({"content-type", "application/json"});
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto first = api::json_body(req, kSample);
  auto second = api::json_body(req, kSample);
  if (first.has_value() != second.has_value()) __builtin_trap();
  if (!first && first.error().body != second.error().body) __builtin_trap();
  if (!first && first.error().status != 400 && first.error().status != 422) __builtin_trap();
  return 0;
}
