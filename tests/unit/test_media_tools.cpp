// The media manager's shared tools: web-address check, safe file names, audio types,
// the image sniffer and the rules that judge outbound targets.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "common/timefmt.h"
#include "media/media.h"
#include "media/outbound.h"
#include "platform/platform.h"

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

TEST(MediaToolsTest, FetchTargetsAreReadAsTheToolReadsThemOrRefused) {
  struct Case {
    std::string url;
    std::string host;  // "" = refused
    int port;
    bool v6;
  };
  const Case cases[] = {
      {"http://Example.COM/feed.xml", "example.com", 80, false},
      {"HTTPS://example.com", "example.com", 443, false},
      {"http://example.com:8080?x=1", "example.com", 8080, false},
      {"http://example.com:/a", "example.com", 80, false},
      {"http://user:pass@feeds.example.com/a@b", "feeds.example.com", 80, false},
      {"http://[::1]:19030/", "::1", 19030, true},
      {"http://[FE80::1]/", "fe80::1", 80, true},
      {"http://127.1:9/", "127.1", 9, false},
      {"http://name.with.dot./", "name.with.dot.", 80, false},
      {"ftp://example.com/a", "", 0, false},
      {"file:///etc/passwd", "", 0, false},
      {"http:///path", "", 0, false},
      {"http://a@b@127.0.0.1/", "", 0, false},
      {"http://evil.example\\@127.0.0.1/", "", 0, false},
      {"http://exa mple.com/", "", 0, false},
      {"http://example.com/a\tb", "", 0, false},
      {"http://b\u00FCcher.example/", "", 0, false},
      {"http://ex%41mple.com/", "", 0, false},
      {"http://example.com:99999/", "", 0, false},
      {"http://example.com:0/", "", 0, false},
      {"http://[::1/", "", 0, false},
      {"http://[1.2.3.4]/", "", 0, false},
      {"http://[fe80::1%25lo]/", "", 0, false},
  };
  for (const Case& c : cases) {
    std::optional<FetchTarget> target = ParseFetchTarget(c.url);
    if (c.host.empty()) {
      EXPECT_FALSE(target) << c.url;
      continue;
    }
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->ipv6Literal, c.v6) << c.url;
  }
}

TEST(MediaToolsTest, OnlyTheLoopbackAddressItselfIsALoopbackCaller) {
  for (const char* local : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackCaller(local)) << local;
  }
  for (const char* remote :
       {"127.0.0.2", "127.1.2.3", "::ffff:127.0.0.2", "192.168.1.20", "10.0.0.5", "fe80::1", ""}) {
    EXPECT_FALSE(IsLoopbackCaller(remote)) << remote;
  }
}

TEST(MediaToolsTest, AddressRulesDependOnTheCallerAndTheEnginePort) {
  const OutboundPolicy local{true, 19030};
  const OutboundPolicy lan{false, 19030};
  const std::vector<platform::IpAddress> own = {*platform::ParseIpAddress("127.0.0.1"),
                                                *platform::ParseIpAddress("192.168.1.5"),
                                                *platform::ParseIpAddress("fd00::5")};
  struct Case {
    std::string address;
    int port;
    bool localAllowed, lanAllowed;
  };
  const Case cases[] = {
      // This machine on the engine's port is the engine itself, for every caller.
      {"127.0.0.1", 19030, false, false},
      {"127.8.9.10", 19030, false, false},
      {"0.0.0.0", 19030, false, false},
      {"::1", 19030, false, false},
      {"::", 19030, false, false},
      {"::ffff:127.0.0.1", 19030, false, false},
      {"192.168.1.5", 19030, false, false},
      {"::ffff:192.168.1.5", 19030, false, false},
      {"fd00::5", 19030, false, false},
      // This machine's other services: for local callers only.
      {"127.0.0.1", 8080, true, false},
      {"127.0.0.2", 8080, true, false},
      {"0.0.0.0", 8080, true, false},
      {"0.1.2.3", 8080, true, false},
      {"::1", 8080, true, false},
      {"::ffff:127.0.0.1", 8080, true, false},
      {"::127.0.0.1", 8080, true, false},
      {"169.254.169.254", 80, true, false},
      {"::ffff:169.254.169.254", 80, true, false},
      {"fe80::1", 80, true, false},
      {"febf::1", 80, true, false},
      // The home network and the internet, whoever asks (this machine's LAN address
      // on another port is another service on the home network).
      {"192.168.1.5", 8080, true, true},
      {"10.0.0.7", 19030, true, true},
      {"172.16.0.5", 80, true, true},
      {"192.168.1.20", 19030, true, true},
      {"fd00::7", 80, true, true},
      {"fec0::1", 80, true, true},
      {"93.184.216.34", 443, true, true},
      {"2001:db8::1", 443, true, true},
  };
  for (const Case& c : cases) {
    platform::IpAddress address = *platform::ParseIpAddress(c.address);
    auto port = static_cast<std::uint16_t>(c.port);
    EXPECT_EQ(AddressAllowed(address, port, local, own), c.localAllowed)
        << c.address << ":" << c.port;
    EXPECT_EQ(AddressAllowed(address, port, lan, own), c.lanAllowed) << c.address << ":" << c.port;
  }
  // Without a known engine port only the caller's rules apply.
  EXPECT_TRUE(AddressAllowed(own[0], 19030, OutboundPolicy{true, 0}, own));
}

}  // namespace
}  // namespace quarlo
