// Query strings and URL decoding: any raw query gives each parameter without a crash,
// decoding never grows a text, and decoding text without "%" or "+" changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded = UrlDecode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find_first_of("%+") == std::string_view::npos) FUZZ_CHECK(decoded == text);
  for (const char* name : {"url", "q", "limit", "", "Q"}) {
    std::string value = QueryParam(text, name);
    FUZZ_CHECK(value.size() <= text.size());
  }
  // The first byte picks a parameter name out of the rest.
  if (size > 1) {
    std::size_t cut = 1 + data[0] % (size - 1);
    std::string name(text.substr(1, cut - 1));
    QueryParam(text.substr(cut), name);
  }
  return 0;
}
