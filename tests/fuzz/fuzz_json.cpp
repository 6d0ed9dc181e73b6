// JSON bodies: any bytes either do not read, or read into a document that writes out
// as text which reads back to the same document (and as the same text). Nesting never
// exceeds the limit, so nothing recurses without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/json_scan.h"
#include "fuzz_support.h"
#include "http/reply.h"

namespace {

std::size_t Depth(const quarlo::Json& value) {
  // Iterative, so a fault in the limit shows as a failed property, not a stack overflow.
  std::size_t deepest = 0;
  std::vector<std::pair<const quarlo::Json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) open.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json parsed;
  if (ParseJson(text, parsed)) {
    FUZZ_CHECK(Depth(parsed) <= kJsonMaxDepth);
    std::string written = DumpJson(parsed);
    FUZZ_CHECK(fuzz::IsUtf8(written));
    Json again;
    FUZZ_CHECK(ParseJson(written, again));
    FUZZ_CHECK(DumpJson(again) == written);
  }
  Json object;
  if (ParseBodyObject(text, object)) FUZZ_CHECK(object.is_object());

  // The scanner accepts exactly the objects the reader accepts, and hands over each
  // member as the reader reads it (a repeated name: the last one counts).
  Json scanned = Json::object();
  bool scans = ScanJsonObject(text, [&](const std::string& name, std::string_view raw) {
    Json value;
    FUZZ_CHECK(ParseJson(raw, value));
    if (value.is_string()) {
      std::string unescaped;
      FUZZ_CHECK(UnescapeJsonString(raw, [&](std::string_view piece) { unescaped.append(piece); }));
      FUZZ_CHECK(unescaped == value.get<std::string>());
    }
    scanned[name] = std::move(value);
  });
  bool isObject = ParseJson(text, parsed) && parsed.is_object();
  FUZZ_CHECK(scans == isObject);
  if (scans) FUZZ_CHECK(DumpJson(scanned) == DumpJson(parsed));
  return 0;
}
