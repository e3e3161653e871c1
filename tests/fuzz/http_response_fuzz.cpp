// Whole HTTP/1.1 answers as a hostile server could send them, through the client's own exchange
// (the one every request takes) over an in-memory stream: the body never exceeds the limit, and
// the failure kind always agrees with what is filled in.
// The first two bytes are the body limit (big-endian), the rest is the answer.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "net/https.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marzipan;
  fuzz::Input input(data, size);
  const std::size_t high = input.byte();
  const std::size_t limit = high << 8 | input.byte();
  const std::string raw(input.rest());

  const net::Response response = net::decode_response_for_fuzzing(raw, limit);
  FUZZ_CHECK(response.body.size() <= limit);
  FUZZ_CHECK(response.ok() == (response.failure == net::Failure::none));
  FUZZ_CHECK(response.ok() == response.error.empty());
  switch (response.failure) {
    case net::Failure::none:
      FUZZ_CHECK(response.status >= 100 && response.status <= 999);
      // Interim answers are read past; 101 ends the exchange like a final one.
      FUZZ_CHECK(response.status >= 200 || response.status == 101);
      for (const auto& header : response.headers) {
        FUZZ_CHECK(std::none_of(header.name.begin(), header.name.end(),
                                [](char c) { return c >= 'A' && c <= 'Z'; }));
        FUZZ_CHECK(response.header(header.name).has_value());
      }
      break;
    case net::Failure::no_response:
      // Nothing of an answer that never came may be used.
      FUZZ_CHECK(response.status == 0 && response.headers.empty() && response.body.empty());
      break;
    case net::Failure::reading_body:
      // The headers did arrive: the status is known, the body is not to be used.
      FUZZ_CHECK(response.status >= 100 && response.status <= 999);
      FUZZ_CHECK(response.body.empty());
      break;
  }
  return 0;
}
