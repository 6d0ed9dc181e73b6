// The media manager's shared tools: web-address check, safe file names, audio types
// and the image sniffer.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/timefmt.h"
#include "media/media.h"

namespace quarlo {
namespace {

TEST(MediaToolsTest, IsHttpUrlAcceptsOnlyWebAddressesWithoutLineBreaks) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"http://example.com/feed.xml", true},
      {"  HTTPS://EXAMPLE.COM/A.PNG \t", true},
      {"ftp://example.com/file.mp3", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://example.com/a\nb", false},
      {"http://example.com/a\r", false},
      {"example.com", false},
      {"", false},
      {"http:/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHttpUrl(c.text), c.expected) << c.text;
}

TEST(MediaToolsTest, SafeMediaFileNameKeepsOnlySafeCharactersAndAnAudioExtension) {
  struct Case {
    std::string text, fallback, expected;
  };
  const Case cases[] = {
      {"My Show: Ep. 12 (Live!).MP3", ".mp3", "_Ep_12_Live.mp3"},
      {"Great Episode #4 - Final.Cut.MP3", "mp3", "Great_Episode_4_-_Final_Cut.mp3"},
      {"../../etc/passwd", ".mp3", "passwd.mp3"},
      {"..\\..\\Windows\\win.ini", ".mp3", "win.mp3"},
      {"C:evil.wav", ".mp3", "evil.wav"},
      {"notes.txt", "m4a", "notes.m4a"},
      {"notes.txt", " .OGG ", "notes.ogg"},
      {"notes.txt", "exe", "notes.mp3"},
      {"track", "", "track.mp3"},
      {"  spaced  name  .flac", ".mp3", "spaced_name_.flac"},
      {"caf\xC3\xA9 bar.opus", ".mp3", "caf_bar.opus"},
      {"a__b___c.webm", ".mp3", "a_b_c.webm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeMediaFileName(c.text, c.fallback), c.expected) << c.text;
  }
}

TEST(MediaToolsTest, SafeMediaFileNameFallsBackAndCutsLongNames) {
  const std::int64_t before = UnixSeconds();
  const std::string empty = SafeMediaFileName("", ".mp3");
  const std::int64_t after = UnixSeconds();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(empty, match, std::regex("media_([0-9]+)\\.mp3")));
  const std::int64_t stamp = std::stoll(match[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(
      std::regex_match(SafeMediaFileName("!!!.mp3", ".mp3"), std::regex("media_[0-9]+\\.mp3")));

  EXPECT_EQ(SafeMediaFileName(std::string(200, 'x') + ".wav", ".mp3"),
            std::string(84, 'x') + ".wav");
  const std::string huge = SafeMediaFileName(std::string(5000, 'a'), ".mp3");
  EXPECT_EQ(huge, std::string(84, 'a') + ".mp3");

  // Whatever goes in, what comes out can only name a file directly in the folder.
  for (const char* hostile :
       {"..", "/", "\\", "./.", "a/../../b", "%2e%2e%2f", "\n\r\t", "con:aux.mp3", "..mp3"}) {
    const std::string name = SafeMediaFileName(hostile, ".mp3");
    EXPECT_TRUE(std::regex_match(
        name, std::regex("[A-Za-z0-9_-]+\\.(mp3|m4a|wav|ogg|flac|aac|opus|weba|webm)")))
        << hostile << " -> " << name;
  }
}

TEST(MediaToolsTest, AudioTypesFollowTheExtension) {
  EXPECT_TRUE(IsAudioExtension(".weba"));
  EXPECT_FALSE(IsAudioExtension(".MP3"));  // callers lower-case first
  EXPECT_FALSE(IsAudioExtension(".mp4"));
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"a.mp3", "audio/mpeg"},        {"a.M4A", "audio/mp4"},
      {"a.mp4", "audio/mp4"},         {"a.ogg", "audio/ogg"},
      {"a.opus", "audio/opus"},       {"a.wav", "audio/wav"},
      {"a.flac", "audio/flac"},       {"a.aac", "audio/aac"},
      {"a.webm", "audio/webm"},       {"a.weba", "audio/webm"},
      {"a.txt", "audio/mpeg"},        {"noext", "audio/mpeg"},
      {"/x.ogg/track", "audio/mpeg"}, {"/music/x.y/Song.FLAC", "audio/flac"},
  };
  for (const Case& c : cases) EXPECT_EQ(AudioContentType(c.name), c.type) << c.name;
}

TEST(MediaToolsTest, SniffImageRecognisesFormatsFromTheirBytes) {
  const std::string pad(16, '\0');
  struct Case {
    std::string bytes;
    std::string type;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + pad, "image/png"},
      {std::string("\x89PNG\r\n\x1a\n1234", 12), "image/png"},
      {std::string("\x89PNG\r\n\x1a\n123", 11), ""},  // 11 bytes or fewer: never an image
      {std::string("\xFF\xD8\xFF\xE0", 4) + pad, "image/jpeg"},
      {"GIF89a" + pad, "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + pad, "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + pad, ""},
      {std::string("\0\0\1\0\1\0", 6) + pad, "image/x-icon"},
      {std::string("\0\0\2\0\1\0", 6) + pad, "image/x-icon"},
      {"BM" + pad, "image/bmp"},
      {"  \n<SVG xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"<?xml version=\"1.0\"?>\n<svg width=\"1\"/>", "image/svg+xml"},
      {"<?xml version=\"1.0\"?>\n<rss version=\"2.0\"></rss>", ""},
      {"<!DOCTYPE html><html><body>404 Not Found</body></html>", ""},
      {"{\"error\":\"not found\"}", ""},
      // "<svg" must appear within the first 256 bytes.
      {"<?xml version=\"1.0\"?>" + std::string(300, ' ') + "<svg/>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffImage(c.bytes), c.type) << c.bytes;
}

}  // namespace
}  // namespace quarlo
