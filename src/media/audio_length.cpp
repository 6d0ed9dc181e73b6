// Audio lengths from headers (see audio_length.h). Each reader looks at a few kilobytes
// at most and gives 0 when what it finds does not add up.
#include "media/audio_length.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/platform.h"

namespace quarlo {

namespace {

// How far past the ID3v2 tag the first MPEG frame is looked for.
constexpr std::size_t kSyncWindow = 65536;
// The small read Mp3Seconds tries before the full kSyncWindow.
constexpr std::size_t kFirstLook = 8192;
// The Ogg end window where the last page is looked for.
constexpr std::size_t kOggTail = 65536;
// Caps the chunk and box loops, so a file made of very many tiny chunks cannot keep a reader
// reading; past the cap the reader gives up as if nothing was found.
constexpr int kMostBoxes = 512;

class FileByteSource : public ByteSource {
 public:
  explicit FileByteSource(std::unique_ptr<platform::ReadOnlyFile> file) : file_(std::move(file)) {}
  std::uint64_t Size() const override { return file_->Size(); }
  // Clamps count to the bytes left and loops because Read may return fewer than asked; a failed or
  // zero read ends early with a shorter string, and an offset at or past the end, or a failed
  // seek, gives "".
  std::string ReadAt(std::uint64_t offset, std::size_t count) override {
    if (offset >= file_->Size() || !file_->Seek(offset)) return "";
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, file_->Size() - offset));
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      std::int64_t n = file_->Read(out.data() + got, count - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

 private:
  std::unique_ptr<platform::ReadOnlyFile> file_;
};

class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  // substr clamps the count, so a read across the end returns only the bytes that exist.
  std::string ReadAt(std::uint64_t offset, std::size_t count) override {
    if (offset >= bytes_.size()) return "";
    return bytes_.substr(static_cast<std::size_t>(offset), count);
  }

 private:
  std::string bytes_;
};

// The unsigned char cast keeps bytes above 0x7F from sign-extending; Be32 of bytes 00 00 01 00 is
// 256, Le32 of the same bytes is 65536.
std::uint32_t Byte(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t Be32(std::string_view b, std::size_t i) {
  return Byte(b, i) << 24 | Byte(b, i + 1) << 16 | Byte(b, i + 2) << 8 | Byte(b, i + 3);
}
std::uint64_t Be64(std::string_view b, std::size_t i) {
  return static_cast<std::uint64_t>(Be32(b, i)) << 32 | Be32(b, i + 4);
}
std::uint32_t Le32(std::string_view b, std::size_t i) {
  return Byte(b, i) | Byte(b, i + 1) << 8 | Byte(b, i + 2) << 16 | Byte(b, i + 3) << 24;
}
std::uint64_t Le64(std::string_view b, std::size_t i) {
  return Le32(b, i) | static_cast<std::uint64_t>(Le32(b, i + 4)) << 32;
}

// One MPEG audio frame header, read from its four bytes.
struct MpegFrame {
  int version = 0;  // 1, 2, or 25 for MPEG 2.5
  int layer = 0;
  int bitrateKbps = 0;
  int sampleRate = 0;
  bool mono = false;
  int samplesPerFrame = 0;
  int length = 0;  // bytes, header included
};

// Null unless the bytes at `at` hold the MPEG frame sync (0xFF and the top three bits of the next
// byte set) and every index points at a real table entry; a header that would run past the end of
// `b` is refused too.
std::optional<MpegFrame> ReadFrameHeader(std::string_view b, std::size_t at) {
  if (at + 4 > b.size() || Byte(b, at) != 0xFF || (Byte(b, at + 1) & 0xE0) != 0xE0) {
    return std::nullopt;
  }
  static constexpr int kBitrates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // V1 L1
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // V1 L2
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // V1 L3
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // V2 L1
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // V2 L2, L3
  };
  static constexpr int kRates[3][3] = {
      {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  const std::uint32_t b1 = Byte(b, at + 1), b2 = Byte(b, at + 2), b3 = Byte(b, at + 3);
  const std::uint32_t versionBits = (b1 >> 3) & 3, layerBits = (b1 >> 1) & 3;
  const std::uint32_t bitrateIndex = b2 >> 4, rateIndex = (b2 >> 2) & 3;
  // Reserved version and layer codes, bitrate indexes 0 and 15 and rate index 3 have no table
  // entry, so they count as no frame.
  if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
      rateIndex == 3) {
    return std::nullopt;
  }
  MpegFrame frame;
  frame.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  frame.layer = 4 - static_cast<int>(layerBits);
  // MPEG 1 takes one row per layer; MPEG 2 and 2.5 share row 3 for layer 1 and row 4 for layers 2
  // and 3.
  const int row = frame.version == 1 ? frame.layer - 1 : (frame.layer == 1 ? 3 : 4);
  frame.bitrateKbps = kBitrates[row][bitrateIndex];
  frame.sampleRate = kRates[frame.version == 1 ? 0 : frame.version == 2 ? 1 : 2][rateIndex];
  frame.mono = (b3 >> 6) == 3;
  const int padding = static_cast<int>((b2 >> 1) & 1);
  if (frame.layer == 1) {
    frame.samplesPerFrame = 384;
    // Layer 1 counts in four-byte slots: at 32 kbps and 44100 Hz, 384000 / 44100 is 8 in integer
    // division, so the length is (8 + padding) * 4 = 32 bytes.
    frame.length = (12 * frame.bitrateKbps * 1000 / frame.sampleRate + padding) * 4;
  } else {
    frame.samplesPerFrame = (frame.layer == 3 && frame.version != 1) ? 576 : 1152;
    // For MPEG 1 layer 3 at 128 kbps and 44100 Hz: 1152 / 8 = 144, 144 * 128000 / 44100 = 417 in
    // integer division, plus the padding bit.
    frame.length =
        frame.samplesPerFrame / 8 * frame.bitrateKbps * 1000 / frame.sampleRate + padding;
  }
  // Computed lengths under 21 bytes count as no frame.
  if (frame.length < 21) return std::nullopt;
  return frame;
}

double WavSeconds(ByteSource& source) {
  std::string head = source.ReadAt(0, 12);
  if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) {
    return 0;
  }
  std::uint64_t at = 12;
  std::uint32_t byteRate = 0;
  for (int i = 0; i < kMostBoxes && at + 8 <= source.Size(); ++i) {
    std::string chunk = source.ReadAt(at, 20);
    if (chunk.size() < 8) break;
    const std::uint32_t size = Le32(chunk, 4);
    // The byte rate sits 16 bytes into the chunk read (8 past the fmt header); if "data" comes
    // before any "fmt " chunk, byteRate is still 0 and the result is 0.
    if (chunk.compare(0, 4, "fmt ") == 0 && chunk.size() >= 20) byteRate = Le32(chunk, 16);
    if (chunk.compare(0, 4, "data") == 0) {
      // The declared data size is clamped to what the file holds, so a truncated file or a size
      // field larger than the file gives the length of the bytes present.
      std::uint64_t bytes = std::min<std::uint64_t>(size, source.Size() - (at + 8));
      return byteRate > 0 ? static_cast<double>(bytes) / byteRate : 0;
    }
    // RIFF pads odd-sized chunks to an even length, so a chunk of 5 bytes advances at by 8 + 5 + 1
    // = 14.
    at += 8 + size + (size & 1);
  }
  return 0;
}

double FlacSeconds(ByteSource& source) {
  std::string head = source.ReadAt(0, 42);
  // 42 bytes cover the marker, one block header and the 34-byte STREAMINFO; the low seven bits of
  // byte 4 must be 0, so the first block has to be that one.
  if (head.size() < 42 || head.compare(0, 4, "fLaC") != 0 || (Byte(head, 4) & 0x7F) != 0) return 0;
  const std::string_view info = std::string_view(head).substr(8);
  // A 20-bit sample rate and a 36-bit sample count: 441000 samples at 44100 Hz give 10 seconds; a
  // rate of 0 gives 0.
  const std::uint32_t rate = Byte(info, 10) << 12 | Byte(info, 11) << 4 | Byte(info, 12) >> 4;
  const std::uint64_t samples =
      static_cast<std::uint64_t>(Byte(info, 13) & 0x0F) << 32 | Be32(info, 14);
  return rate > 0 ? static_cast<double>(samples) / rate : 0;
}

// The box `type` among the boxes from `from` to `to`; its content's start and end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> FindBox(ByteSource& source,
                                                               std::uint64_t from, std::uint64_t to,
                                                               std::string_view type) {
  std::uint64_t at = from;
  for (int i = 0; i < kMostBoxes && at + 8 <= to; ++i) {
    std::string head = source.ReadAt(at, 16);
    if (head.size() < 8) return std::nullopt;
    std::uint64_t size = Be32(head, 0);
    std::uint64_t headerSize = 8;
    // A size of 1 means the real 64-bit size follows the type, making the header 16 bytes; a size
    // of 0 means the box runs to `to`.
    if (size == 1) {
      if (head.size() < 16) return std::nullopt;
      size = Be64(head, 8);
      headerSize = 16;
    } else if (size == 0) {
      size = to - at;
    }
    // A box smaller than its own header or reaching past `to` stops the search instead of being
    // skipped, because the next offset could not be trusted.
    if (size < headerSize || at + size > to) return std::nullopt;
    if (head.compare(4, 4, type) == 0) return std::make_pair(at + headerSize, at + size);
    at += size;
  }
  return std::nullopt;
}

double Mp4Seconds(ByteSource& source) {
  auto moov = FindBox(source, 0, source.Size(), "moov");
  if (!moov) return 0;
  auto mvhd = FindBox(source, moov->first, moov->second, "mvhd");
  if (!mvhd) return 0;
  std::string box = source.ReadAt(mvhd->first, 32);
  if (box.empty()) return 0;
  std::uint32_t scale = 0;
  std::uint64_t duration = 0;
  // The version byte picks the layout: version 1 has 64-bit times, so timescale and duration sit
  // at 20 and 24, and version 0 has them at 12 and 16; a timescale of 1000 with a duration of
  // 90000 gives 90 seconds.
  if (Byte(box, 0) == 1 && box.size() >= 32) {
    scale = Be32(box, 20);
    duration = Be64(box, 24);
  } else if (Byte(box, 0) == 0 && box.size() >= 20) {
    scale = Be32(box, 12);
    duration = Be32(box, 16);
  }
  return scale > 0 ? static_cast<double>(duration) / scale : 0;
}

double OggSeconds(ByteSource& source) {
  std::string first = source.ReadAt(0, 128);
  if (first.size() < 64 || first.compare(0, 4, "OggS") != 0) return 0;
  // The identification packet follows the first page's header and segment table.
  const std::size_t packet = 27 + Byte(first, 26);
  if (packet + 20 > first.size()) return 0;
  const std::string_view id = std::string_view(first).substr(packet);
  std::uint32_t rate = 0;
  std::uint64_t preSkip = 0;
  if (id.substr(0, 7) == "\x01vorbis") {
    rate = Le32(id, 12);
  } else if (id.substr(0, 8) == "OpusHead") {
    rate = 48000;  // Opus positions always count 48 kHz samples
    preSkip = Byte(id, 10) | Byte(id, 11) << 8;
  } else {
    return 0;
  }
  const std::uint64_t size = source.Size();
  const std::uint64_t tailStart = size > kOggTail ? size - kOggTail : 0;
  std::string tail = source.ReadAt(tailStart, kOggTail);
  std::size_t last = tail.rfind("OggS");
  if (last == std::string::npos || last + 14 > tail.size() || rate == 0) return 0;
  // The granule position of the last page found in the tail is the sample count at the end of the
  // stream: an Opus granule of 480312 with a pre-skip of 312 gives 480000 / 48000 = 10 seconds.
  const std::uint64_t granule = Le64(tail, last + 6);
  // The all-ones granule marks a page with no position, and a granule at or under the pre-skip
  // would give no audio, so both give 0.
  if (granule == UINT64_MAX || granule <= preSkip) return 0;
  return static_cast<double>(granule - preSkip) / rate;
}

// `wholeRest`: the window reaches the end of the file, so a frame at its end needs no
// second frame after it.
std::optional<double> Mp3SecondsIn(ByteSource& source, const std::string& window,
                                   std::uint64_t audioStart, bool hasId3v1, bool wholeRest);

}  // namespace

std::unique_ptr<ByteSource> FileSource(const std::string& path) {
  std::unique_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(path);
  if (!file) return nullptr;
  return std::make_unique<FileByteSource>(std::move(file));
}

std::unique_ptr<ByteSource> MemorySource(std::string bytes) {
  return std::make_unique<MemoryByteSource>(std::move(bytes));
}

// `audioStart` is where audio begins after any ID3v2 tag; `hasId3v1` takes 128 trailing bytes out
// of the length when no frame count is found.
double Mp3Seconds(ByteSource& source, std::uint64_t audioStart, bool hasId3v1) {
  // The first frame nearly always starts the audio: a small read first, the whole window
  // only when that finds none.
  for (std::size_t size : {kFirstLook, kSyncWindow}) {
    const std::string window = source.ReadAt(audioStart, size);
    // Tells Mp3SecondsIn whether the window reaches the end of the file, so a frame ending there
    // needs no second frame to be confirmed.
    const bool wholeRest = audioStart + window.size() >= source.Size();
    if (std::optional<double> seconds =
            Mp3SecondsIn(source, window, audioStart, hasId3v1, wholeRest)) {
      return *seconds;
    }
    // A window shorter than asked already reached the end of the file, so the larger read would
    // find nothing more.
    if (window.size() < size) break;
  }
  return 0;
}

namespace {

std::optional<double> Mp3SecondsIn(ByteSource& source, const std::string& window,
                                   std::uint64_t audioStart, bool hasId3v1, bool wholeRest) {
  // Every byte offset is tried, because stray 0xFF bytes before the audio can look like a frame
  // header.
  for (std::size_t at = 0; at + 4 <= window.size(); ++at) {
    std::optional<MpegFrame> frame = ReadFrameHeader(window, at);
    if (!frame) continue;
    // A real frame is followed by another one (unless the file ends first).
    const std::size_t next = at + static_cast<std::size_t>(frame->length);
    // With the next header inside the window it must parse; with it past the window the frame is
    // only kept when the window reaches the end of the file.
    if (next + 4 <= window.size() ? !ReadFrameHeader(window, next) : !wholeRest) continue;

    // The Xing or Info tag follows the side information, whose size depends on the MPEG version
    // and on mono against stereo.
    const std::size_t sideInfo =
        frame->version == 1 ? (frame->mono ? 17 : 32) : (frame->mono ? 9 : 17);
    const std::string_view view(window);
    std::uint64_t frames = 0;
    const std::size_t xing = at + 4 + sideInfo;
    // Bit 0 of the tag's flags says a frame count follows; without it the tag is ignored and the
    // next check runs.
    if (xing + 12 <= window.size() &&
        (view.substr(xing, 4) == "Xing" || view.substr(xing, 4) == "Info") &&
        (Be32(window, xing + 4) & 1) != 0) {
      frames = Be32(window, xing + 8);
    } else if (at + 36 + 18 <= window.size() && view.substr(at + 36, 4) == "VBRI") {
      frames = Be32(window, at + 36 + 14);
    }
    // 10000 frames of 1152 samples at 44100 Hz give 11520000 / 44100, about 261.2 seconds.
    if (frames > 0) {
      return static_cast<double>(frames) * frame->samplesPerFrame / frame->sampleRate;
    }
    std::uint64_t end = source.Size() - (hasId3v1 && source.Size() >= 128 ? 128 : 0);
    std::uint64_t start = audioStart + at;
    if (end <= start) return 0.0;
    // With no frame count the stream is treated as constant bitrate: 4800000 bytes at 128 kbps
    // give 38400000 / 128000 = 300 seconds.
    return static_cast<double>(end - start) * 8.0 / (frame->bitrateKbps * 1000.0);
  }
  return std::nullopt;
}

}  // namespace

// `lowerExt` must already be lower-case and include the dot; any other extension gives 0.
double ContainerSeconds(ByteSource& source, std::string_view lowerExt) {
  if (lowerExt == ".wav") return WavSeconds(source);
  if (lowerExt == ".flac") return FlacSeconds(source);
  if (lowerExt == ".m4a" || lowerExt == ".mp4") return Mp4Seconds(source);
  if (lowerExt == ".ogg" || lowerExt == ".opus") return OggSeconds(source);
  return 0;
}

}  // namespace quarlo
