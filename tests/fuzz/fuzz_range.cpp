// Byte ranges: any "Range" header against files of several sizes gives 200 with the
// whole file, 206 with exactly the bytes its Content-Range names (never more than one
// partial reply's worth, never past the end), or 416 naming the size.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "http/http.h"
#include "media/media.h"
#include "platform/platform.h"

namespace {

struct Fixture {
  std::unique_ptr<quarlo::TSharedMediaManager> media;
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
};

Fixture& Setup() {
  // The static lambda runs on the first input only, so the files are written once per process, not
  // once per input.
  static Fixture fixture = [] {
    Fixture made;
    auto root = quarlo::fuzz::ScratchFolder("range");
    made.media = std::make_unique<quarlo::TSharedMediaManager>(root.string());
    // Sizes cover an empty file, one byte, small files and one bigger than the 2097152-byte cap
    // checked for a 206 reply, so replies that hit that cap are exercised too.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{3000},
                             std::size_t{2097152 + 4097}}) {
      std::string bytes(size, '\0');
      // Bytes depend on their position, so a reply that reads from the wrong offset shows a
      // difference; e.g. i = 251 gives 1757 + 1 = 1758, whose low byte is 222.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
      // Each file is named by its size, e.g. "f3000.mp3", so the five paths differ.
      std::string path = made.media->MediaDir() + "f" + std::to_string(size) + ".mp3";
      quarlo::fuzz::WriteFile(path, bytes);
      made.files.emplace_back(path, std::move(bytes));
    }
    return made;
  }();
  return fixture;
}

// Reads up to most bytes, looping because Read can return fewer than asked; it stops at end (0) or
// error (negative), and the string shrinks to what arrived.
std::string ReadAll(quarlo::platform::ReadOnlyFile& file, std::size_t most) {
  std::string out(most, '\0');
  std::size_t got = 0;
  while (got < most) {
    std::int64_t n = file.Read(out.data() + got, most - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarlo;
  // An empty input has no byte to pick a file with.
  if (size == 0) return 0;
  Fixture& fixture = Setup();
  // The first byte picks the file and the rest is the Range value; e.g. a first byte of 7 with
  // five files picks index 2, the 10-byte file.
  const auto& [path, bytes] = fixture.files[data[0] % fixture.files.size()];
  HttpRequest request;
  request.method = "GET";
  request.headers.emplace_back("Range", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  HttpResponse response;
  fixture.media->ServeMediaFile(path, request, response);

  const std::uint64_t total = bytes.size();
  switch (response.status) {
    case 200:
      FUZZ_CHECK(response.bodyFile && response.bodyFile->Size() == total);
      break;
    case 206: {
      std::uint64_t first = 0, last = 0, whole = 0;
      std::string range = response.Header("Content-Range");
      FUZZ_CHECK(std::sscanf(range.c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &first, &last,
                             &whole) == 3);
      // E.g. "bytes 2-5/10" on the 10-byte file passes: whole is 10, 2 <= 5 and 5 < 10.
      FUZZ_CHECK(whole == total && first <= last && last < total);
      FUZZ_CHECK(last - first + 1 <= 2097152);
      FUZZ_CHECK(response.bodyFile && response.bodyFile->Size() == last - first + 1);
      // At most the first 4096 bytes are compared, to keep each input quick; first < total keeps
      // the substr inside the file.
      std::size_t check = static_cast<std::size_t>(std::min<std::uint64_t>(last - first + 1, 4096));
      FUZZ_CHECK(ReadAll(*response.bodyFile, check) == bytes.substr(first, check));
      break;
    }
    case 416:
      FUZZ_CHECK(response.Header("Content-Range") == "bytes */" + std::to_string(total));
      FUZZ_CHECK(!response.bodyFile && response.body.empty());
      break;
    default:
      // The string literal is always true, so the check fails, but its text appears in the printed
      // condition and names the cause.
      FUZZ_CHECK(false && "unexpected status");
  }
  return 0;
}
