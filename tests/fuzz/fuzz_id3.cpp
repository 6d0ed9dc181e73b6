// ID3v1 tags: any last 128 bytes give a tag whose fields are well-formed UTF-8 without
// control characters, or no tag; the code-page conversion always gives UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "media/id3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarlo;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(fuzz::IsUtf8(Cp1252ToUtf8(bytes)));
  if (auto tag = ParseId3v1(bytes)) {
    FUZZ_CHECK(bytes.substr(0, 3) == "TAG");
    for (const std::string& field : {tag->title, tag->artist, tag->album}) {
      FUZZ_CHECK(fuzz::IsUtf8(field));
      for (char c : field) FUZZ_CHECK(static_cast<unsigned char>(c) >= 32);
      FUZZ_CHECK(field.size() <= 30 * 3);
    }
  }
  return 0;
}
