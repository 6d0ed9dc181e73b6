// Track numbers, lengths and covers for the music library: ID3v2 frames in each version
// and text encoding, ID3v1.1 track bytes, MP3 lengths from Xing/VBRI/bit rate, the other
// containers' headers, and a scan that carries them (with a folder's cover served only
// through the id the scan gave it).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "media/audio_length.h"
#include "media/id3.h"
#include "media/track_info.h"
#include "test_media_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

std::string Be(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
std::string Le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
std::string Syncsafe(std::uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
          static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

// An ID3v2 tag of the given version with text frames (id, encoding byte + text).
std::string Id3v2(int major, const std::vector<std::pair<std::string, std::string>>& frames,
                  std::size_t padding = 0) {
  std::string body;
  for (const auto& [id, data] : frames) {
    if (major == 2) {
      body += id + Be(data.size(), 3) + data;
    } else {
      body += id + (major == 4 ? Syncsafe(data.size()) : Be(data.size(), 4)) +
              std::string(2, '\0') + data;
    }
  }
  body += std::string(padding, '\0');
  return "ID3" + std::string(1, static_cast<char>(major)) + std::string(2, '\0') +
         Syncsafe(body.size()) + body;
}
std::string Latin1(const std::string& text) { return std::string(1, '\0') + text; }

// MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, stereo: 417-byte frames.
const std::string kFrameHeader("\xFF\xFB\x90\x00", 4);
std::string Frames(int count) {
  std::string frame = kFrameHeader + std::string(413, '\0');
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

double Mp3Length(const std::string& bytes, std::uint64_t audioStart = 0) {
  auto source = MemorySource(bytes);
  return Mp3Seconds(*source, audioStart, false);
}

TEST(MediaTrackInfoTest, Id3v2FramesInEveryVersionAndEncoding) {
  struct Case {
    const char* name;
    std::string tag;
    std::string title;
    int track;
    std::int64_t lengthMs;
  };
  const std::string utf16 = std::string("\x01\xFF\xFE", 3) + std::string("T\0\xE9\0", 4);  // "Té"
  const std::string utf16be = std::string("\x02", 1) + std::string("\0T\0\xE9", 4);
  const Case cases[] = {
      {"v2.3 latin-1",
       Id3v2(3, {{"TIT2", Latin1("Caf\xE9")}, {"TRCK", Latin1("7/12")}, {"TLEN", Latin1("183500")}},
             64),
       "Caf\xC3\xA9", 7, 183500},
      {"v2.4 utf-8, syncsafe sizes",
       Id3v2(4, {{"APIC", std::string(300, 'x')},
                 {"TIT2",
                  "\x03"
                  "D\xC3\xA9j\xC3\xA0"},
                 {"TRCK",
                  "\x03"
                  "03"}}),
       "D\xC3\xA9j\xC3\xA0", 3, 0},
      {"v2.2 three-letter frames",
       Id3v2(2, {{"TT2", Latin1("Old")}, {"TRK", Latin1("11")}, {"TLE", Latin1("5000")}}), "Old",
       11, 5000},
      {"utf-16 with a byte-order mark", Id3v2(3, {{"TIT2", utf16}}), "T\xC3\xA9", 0, 0},
      {"utf-16 big-endian", Id3v2(4, {{"TIT2", utf16be}}), "T\xC3\xA9", 0, 0},
      {"a frame running past the tag ends the reading",
       Id3v2(3, {{"TRCK", Latin1("4")}}).substr(0, 10) + "TRCK" + Be(9999, 4) +
           "\0\0"
           "\0"
           "4",
       "", 0, 0},
  };
  for (const Case& c : cases) {
    auto source = MemorySource(c.tag + Frames(2));
    std::optional<Id3v2Tag> tag = ReadId3v2(*source);
    ASSERT_TRUE(tag) << c.name;
    EXPECT_EQ(tag->title, c.title) << c.name;
    EXPECT_EQ(tag->trackNumber, c.track) << c.name;
    EXPECT_EQ(tag->lengthMs, c.lengthMs) << c.name;
    if (std::string(c.name).find("past") == std::string::npos) {
      EXPECT_EQ(tag->totalSize, c.tag.size()) << c.name;
    }
  }
  auto untagged = MemorySource(Frames(2));
  EXPECT_FALSE(ReadId3v2(*untagged));
}

TEST(MediaTrackInfoTest, Id3v1TrackByteOnlyWhenTheCommentIsCutForIt) {
  std::string tag = "TAG" + std::string(90, ' ') + "2001" + std::string(28, 'c');
  tag += std::string("\0\x05", 2);
  tag += '\x0C';
  ASSERT_EQ(tag.size(), 128u);
  EXPECT_EQ(ParseId3v1(tag)->trackNumber, 5);
  tag[125] = 'c';  // a 30-byte comment: no track
  EXPECT_EQ(ParseId3v1(tag)->trackNumber, 0);
}

TEST(MediaTrackInfoTest, Mp3LengthFromXingVbriOrBitRate) {
  // Xing in the first frame: 1000 frames of 1152 samples at 44.1 kHz.
  std::string xing = Frames(3);
  xing.replace(4 + 32, 12, "Xing" + Be(1, 4) + Be(1000, 4));
  EXPECT_NEAR(Mp3Length(xing), 1000 * 1152 / 44100.0, 0.01);
  std::string vbri = Frames(3);
  vbri.replace(36, 18, "VBRI" + std::string(10, '\0') + Be(500, 4));
  EXPECT_NEAR(Mp3Length(vbri), 500 * 1152 / 44100.0, 0.01);
  // No frame count: the bytes at 128 kbit/s (100 frames of 417 bytes).
  EXPECT_NEAR(Mp3Length(Frames(100)), 100 * 417 * 8 / 128000.0, 0.01);
  // After an ID3v2 tag and some junk that only looks like a sync byte.
  std::string tag = Id3v2(3, {{"TIT2", Latin1("x")}});
  EXPECT_NEAR(Mp3Length(tag + "\xFF\x00junk" + Frames(100), tag.size()), 100 * 417 * 8 / 128000.0,
              0.05);
  // Past the first small look: a long run of padding before the first frame.
  EXPECT_NEAR(Mp3Length(std::string(8190, '\0') + Frames(100)), 100 * 417 * 8 / 128000.0, 0.01);
  EXPECT_EQ(Mp3Length(std::string(5000, '\xFB')), 0);
  EXPECT_EQ(Mp3Length(""), 0);
}

TEST(MediaTrackInfoTest, ContainerLengthsFromTheirHeaders) {
  // WAV: 2 s of 16-bit stereo at 8 kHz (32000 bytes a second), with a chunk before "data".
  std::string wav = "RIFF" + Le(0, 4) + "WAVE" + "fmt " + Le(16, 4) + Le(1, 2) + Le(2, 2) +
                    Le(8000, 4) + Le(32000, 4) + Le(4, 2) + Le(16, 2) + "LIST" + Le(3, 4) + "abc" +
                    std::string(1, '\0') + "data" + Le(64000, 4) + std::string(64000, '\0');
  // FLAC: 441000 samples at 44.1 kHz.
  std::string info(34, '\0');
  info[10] = static_cast<char>(44100 >> 12);
  info[11] = static_cast<char>((44100 >> 4) & 0xFF);
  info[12] = static_cast<char>(((44100 & 0x0F) << 4) | 0x02);
  info.replace(14, 4, Be(441000, 4));
  std::string flac = "fLaC" + std::string("\x80\x00\x00\x22", 4) + info;
  // MP4: a free box, then moov holding mvhd (version 0: 90000 units at 1000 a second).
  std::string mvhd =
      Be(0, 4) + Be(0, 4) + Be(0, 4) + Be(1000, 4) + Be(90000, 4) + std::string(80, '\0');
  std::string mvhdBox = Be(8 + mvhd.size(), 4) + "mvhd" + mvhd;
  std::string mp4 = Be(24, 4) + "ftypM4A " + std::string(12, '\0') + Be(16, 4) + "free" +
                    std::string(8, '\0') + Be(8 + mvhdBox.size(), 4) + "moov" + mvhdBox;
  // Ogg Opus: last granule 48000 * 3 + 312 pre-skip.
  std::string opusHead = "OpusHead" + std::string(1, '\x01') + std::string(1, '\x02') + Le(312, 2) +
                         Le(48000, 4) + std::string(3, '\0');
  auto page = [](std::uint64_t granule, const std::string& packet) {
    return "OggS" + std::string(2, '\0') + Le(granule, 8) + std::string(12, '\0') +
           std::string(1, '\x01') + std::string(1, static_cast<char>(packet.size())) + packet;
  };
  std::string ogg = page(0, opusHead) + std::string(1000, 'a') + page(48000 * 3 + 312, "x");

  struct Case {
    const char* ext;
    std::string bytes;
    double seconds;
  };
  const Case cases[] = {{".wav", wav, 2.0},   {".flac", flac, 10.0},     {".m4a", mp4, 90.0},
                        {".opus", ogg, 3.0},  {".wav", "RIFF", 0},       {".m4a", "junk", 0},
                        {".flac", "fLaC", 0}, {".ogg", "OggS short", 0}, {".webm", wav, 0}};
  for (const Case& c : cases) {
    auto source = MemorySource(c.bytes);
    EXPECT_NEAR(ContainerSeconds(*source, c.ext), c.seconds, 0.001) << c.ext;
  }
}

class MediaAlbumTest : public MediaTest {
 protected:
  MediaAlbumTest() : MediaTest("quarlo-album-", "app") {}
};

TEST_F(MediaAlbumTest, ScanGivesTrackNumbersLengthsAndTheFolderCover) {
  const fs::path album = root_ / "Music" / "Artist" / "Album";
  WriteBytes(album / "b.mp3",
             Id3v2(3, {{"TRCK", Latin1("2/3")}, {"TLEN", Latin1("61000")}}) + Frames(4));
  WriteBytes(album / "a.mp3", Id3v2(3, {{"TRCK", Latin1("1")}}) + Frames(100));
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
  WriteBytes(album / "Cover.PNG", png);
  WriteBytes(album / "CD2" / "c.mp3", Frames(2));  // takes the album's cover
  WriteBytes(root_ / "Music" / "Other" / "folder.jpg", "not really a jpeg image");
  WriteBytes(root_ / "Music" / "Other" / "d.ogg", "OggS");

  Json reply = CallJson("POST", "/api/media/scan-folder",
                        R"({"folder":")" + (root_ / "Music").string() + R"("})");
  ASSERT_EQ(reply["count"], 4) << DumpJson(reply);
  std::map<std::string, Json> byName;
  for (const Json& t : reply["tracks"]) byName[t["fileName"]] = t;
  EXPECT_EQ(byName["a.mp3"]["trackNumber"], 1);
  EXPECT_NEAR(byName["a.mp3"]["durationSecs"].get<double>(), 2.6, 0.05);
  EXPECT_EQ(byName["b.mp3"]["trackNumber"], 2);
  EXPECT_EQ(byName["b.mp3"]["durationSecs"], 61.0);
  EXPECT_EQ(byName["d.ogg"]["durationSecs"], 0);
  EXPECT_EQ(byName["d.ogg"]["artwork"], "");  // a cover file that is no image is ignored
  const std::string cover = byName["a.mp3"]["artwork"];
  EXPECT_EQ(byName["c.mp3"]["artwork"], cover);
  ASSERT_TRUE(StartsWith(cover, "/api/media/local/cov_"));

  HttpResponse served = Call("GET", cover);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.contentType, "image/png");
  EXPECT_EQ(BodyOf(served), png);
  // Only ids a scan gave out are served: no paths, no guessing past them.
  for (const std::string& path : {std::string("/api/media/local/cov_99"),
                                  std::string("/api/media/local/cov_..%2F..%2Fetc%2Fpasswd")}) {
    EXPECT_EQ(Call("GET", path).status, 404) << path;
  }
}

}  // namespace
}  // namespace quarlo::testing
