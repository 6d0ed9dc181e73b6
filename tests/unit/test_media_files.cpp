// The media router and the stored-file routes, called directly with request values:
// dispatch, byte ranges, listing, both deletes and uploads, and what a download reads
// from a host's reply head to continue a partial file (no network).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_media_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// The manager's app folder is the temporary root itself, so files written beside its
// data folder are the ones a path must never reach.
class MediaFilesTest : public MediaTest {
 protected:
  // Each test gets a fresh temporary root with this prefix.
  MediaFilesTest() : MediaTest("quarlo-media-", "") {}

  // Besides parsing, this checks the JSON content type. On a parse failure it reports the body and
  // returns a default Json.
  static Json JsonOf(const HttpResponse& response) {
    Json value;
    EXPECT_TRUE(ParseJson(response.body, value)) << response.body;
    EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
    return value;
  }
  fs::path MediaPath(const std::string& name) const { return fs::path(media_->MediaDir()) / name; }
};

// Both folders sit under the root's data folder, end with a slash, and already exist after
// construction.
TEST_F(MediaFilesTest, ConstructorBuildsTheFoldersInsideData) {
  EXPECT_EQ(media_->MediaDir(), root_.string() + "/data/media/");
  EXPECT_EQ(media_->IconCacheDir(), root_.string() + "/data/icon_cache/");
  EXPECT_TRUE(fs::is_directory(media_->MediaDir()));
  EXPECT_TRUE(fs::is_directory(media_->IconCacheDir()));
}

// These paths return false and leave the response at its defaults (status 200, empty body). That
// covers the bare prefix without its slash, a prefix that only starts alike, other APIs, the empty
// path and an upper-cased path.
TEST_F(MediaFilesTest, RouterClaimsOnlyTheMediaPrefixAndAnswersUnknownRoutes) {
  for (const char* path :
       {"/api/media", "/api/mediax/files", "/api/state", "", "/API/MEDIA/files"}) {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    HttpResponse response;
    EXPECT_FALSE(media_->MediaRoute(request, response)) << path;
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
  }
  struct Case {
    const char* method;
    const char* path;
  };
  // Inside the prefix, an unknown action, a known path with the wrong method, or a path in another
  // letter case all get 404 with one fixed JSON error.
  const Case unknown[] = {{"GET", "/api/media/"},
                          {"GET", "/api/media/nothing"},
                          {"POST", "/api/media/record/status"},
                          {"POST", "/api/media/files"},
                          {"PUT", "/api/media/upload"},
                          {"GET", "/api/media/upload"},
                          {"GET", "/api/media/Files"}};
  for (const Case& c : unknown) {
    HttpResponse response = Call(c.method, c.path);
    EXPECT_EQ(response.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(response.body, R"({"ok":false,"error":"Media action is not available."})");
  }
  // Methods are compared upper-cased.
  EXPECT_EQ(Call("get", "/api/media/files").status, 200);
  // With nothing queued, the downloads list is empty but present.
  Json downloads = JsonOf(Call("GET", "/api/media/downloads"));
  EXPECT_EQ(downloads, Json::parse(R"({"ok":true,"downloads":[]})"));
}

TEST_F(MediaFilesTest, RangesOnATenByteFile) {
  WriteBytes(MediaPath("ten.mp3"), "0123456789");
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  // How ranges are read: only the first of several ranges is used. The unit and spaces are
  // tolerated. An end past the file is clamped, and a suffix larger than the file gives the whole
  // file. A start at or past the size, a reversed range, a zero suffix, a doubled minus, or values
  // near the 64-bit limit give 416. A missing or unreadable number falls back to the whole file as
  // 206. Another unit or a missing "=" ignores the header and gives 200.
  const Case cases[] = {
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=0-1, 4-5", 206, "bytes 0-1/10", "01"},
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"BYTES= 3-3 ", 206, "bytes 3-3/10", "3"},
      {"bytes=5", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=abc-def", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=4-xyz", 206, "bytes 4-9/10", "456789"},
      {"bytes=5-2", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=--3", 416, "bytes */10", ""},
      {"bytes=2--1", 416, "bytes */10", ""},
      {"bytes=9223372036854775807-", 416, "bytes */10", ""},
      {"bytes=-9223372036854775808", 416, "bytes */10", ""},
      {"bytes=99999999999999999999999-", 206, "bytes 0-9/10", "0123456789"},
      {"items=0-1", 200, "", "0123456789"},
      {"bytes 0-1", 200, "", "0123456789"},
      {"   ", 200, "", "0123456789"},
  };
  for (const Case& c : cases) {
    // The fourth argument of Call is the Range header.
    HttpResponse response = Call("GET", "/api/media/file/ten.mp3", "", c.range);
    SCOPED_TRACE(c.range);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(BodyOf(response), c.body);
    // A 416 reply is not checked for the audio headers.
    if (c.status != 416) {
      EXPECT_EQ(response.contentType, "audio/mpeg");
      EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(response.Header("Cache-Control"), "no-cache");
      EXPECT_EQ(response.Header("Connection"), "close");
    }
  }
}

TEST_F(MediaFilesTest, LargeFileRangesAreCappedAndWholeFilesStreamed) {
  std::string big(5 * 1024 * 1024, '\0');
  // The bytes follow a position-dependent pattern, so a slice from the wrong offset would not
  // compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  WriteBytes(MediaPath("big.wav"), big);

  HttpResponse first = Call("GET", "/api/media/file/big.wav", "", "bytes=0-");
  EXPECT_EQ(first.status, 206);
  // An open-ended range is capped at 2 MiB: 0 to 2097151 of 5242880.
  EXPECT_EQ(first.Header("Content-Range"), "bytes 0-2097151/5242880");
  EXPECT_EQ(first.contentType, "audio/wav");
  EXPECT_EQ(BodyOf(first), big.substr(0, 2097152));

  HttpResponse middle = Call("GET", "/api/media/file/big.wav", "", "bytes=3000000-3999999");
  // An explicit 1,000,000-byte range is under the cap and is served whole.
  EXPECT_EQ(middle.Header("Content-Range"), "bytes 3000000-3999999/5242880");
  EXPECT_EQ(BodyOf(middle), big.substr(3000000, 1000000));

  HttpResponse tail = Call("GET", "/api/media/file/big.wav", "", "bytes=5242000-");
  EXPECT_EQ(tail.Header("Content-Range"), "bytes 5242000-5242879/5242880");
  // 5242880 minus 5242000 leaves 880 bytes to the end.
  EXPECT_EQ(BodyOf(tail).size(), 880u);

  // Without a range the file goes out from disk, not through memory.
  HttpResponse whole = Call("GET", "/api/media/file/big.wav");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  ASSERT_TRUE(whole.bodyFile);
  // The body string stays empty and the bytes come from bodyFile.
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(whole.bodyFile->Size(), big.size());
  EXPECT_EQ(BodyOf(whole), big);
}

TEST_F(MediaFilesTest, EmptyAndMissingFiles) {
  WriteBytes(MediaPath("empty.ogg"), "");
  HttpResponse empty = Call("GET", "/api/media/file/empty.ogg", "", "bytes=0-10");
  // A zero-byte file ignores the range and answers 200 with an empty body.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.contentType, "audio/ogg");
  EXPECT_EQ(BodyOf(empty), "");

  HttpResponse missing = Call("GET", "/api/media/file/nothing.mp3", "", "bytes=0-1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"ok":false,"error":"Audio file not found."})");
  // The 404 for a missing file carries no Content-Range.
  EXPECT_EQ(missing.Header("Content-Range"), "");
}

TEST_F(MediaFilesTest, NamesInThePathNeverReachOutsideTheMediaFolder) {
  WriteBytes(root_ / "secret.mp3", "outside");
  WriteBytes(root_ / "data" / "secret.mp3", "outside");
  WriteBytes(MediaPath("a_b.mp3"), "inside");
  for (const char* path :
       {"/api/media/file/..%2F..%2Fsecret.mp3", "/api/media/file/../../secret.mp3",
        "/api/media/file/%2e%2e%2f%2e%2e%2fsecret.mp3", "/api/media/file/..%5C..%5Csecret.mp3"}) {
    // Encoded or raw dot segments and backslashes never reach outside the media folder. GET finds
    // nothing, and DELETE answers ok whether or not a file was removed.
    EXPECT_EQ(Call("GET", path).status, 404) << path;
    EXPECT_EQ(Call("DELETE", path).body, R"({"ok":true})") << path;
  }
  EXPECT_EQ(JsonOf(Call("POST", "/api/media/delete", R"({"fileName":"../../secret.mp3"})")),
            Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(fs::exists(root_ / "secret.mp3"));
  // Both files outside the media folder survive every delete above.
  EXPECT_TRUE(fs::exists(root_ / "data" / "secret.mp3"));

  // The decoded name is sanitised the same way on every route, so "a b" finds "a_b".
  EXPECT_EQ(BodyOf(Call("GET", "/api/media/file/a%20b.mp3")), "inside");
  // A 5000-character name finds nothing.
  EXPECT_EQ(Call("GET", "/api/media/file/" + std::string(5000, 'z')).status, 404);
}

TEST_F(MediaFilesTest, ListingShowsFinishedFilesOnly) {
  WriteBytes(MediaPath("one.mp3"), "abc");
  WriteBytes(MediaPath("two.wav"), "12345");
  WriteBytes(MediaPath("with space.mp3"), "x");
  WriteBytes(MediaPath(".hidden.mp3"), "hidden");
  WriteBytes(MediaPath("three.mp3.1a2b3c.tmp"), "partial");
  WriteBytes(MediaPath("FOUR.TMP"), "partial");
  fs::create_directories(MediaPath("folder.mp3"));

  Json list = JsonOf(Call("GET", "/api/media/files"));
  EXPECT_EQ(list["ok"], true);
  // 3 + 5 + 1 = 9. Hidden files, .tmp files in either case and directories are neither listed nor
  // counted.
  EXPECT_EQ(list["totalBytes"], 9);
  std::map<std::string, Json> byName;
  for (const Json& record : list["files"]) byName[record["fileName"]] = record;
  ASSERT_EQ(byName.size(), 3u) << list.dump();
  const Json& one = byName["one.mp3"];
  std::vector<std::string> keys;
  for (const auto& item : one.items()) keys.push_back(item.key());
  // Each record has these four keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "sizeBytes", "modifiedAt", "localUrl"}));
  EXPECT_EQ(one["sizeBytes"], 3);
  EXPECT_EQ(one["localUrl"], "/api/media/file/one.mp3");
  EXPECT_TRUE(std::regex_match(one["modifiedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // A hand-copied name with a space is listed, but its address is sanitised on the
  // way in and no longer finds it.
  EXPECT_EQ(byName["with space.mp3"]["localUrl"], "/api/media/file/with space.mp3");
  EXPECT_EQ(Call("GET", "/api/media/file/with%20space.mp3").status, 404);

  // A missing media folder lists as empty rather than failing.
  fs::remove_all(media_->MediaDir());
  EXPECT_EQ(JsonOf(Call("GET", "/api/media/files")),
            Json::parse(R"({"ok":true,"files":[],"totalBytes":0})"));
}

TEST_F(MediaFilesTest, BothDeleteFormsRemoveTheSanitisedName) {
  WriteBytes(MediaPath("gone_one.mp3"), "1");
  WriteBytes(MediaPath("gone_two.mp3"), "2");
  EXPECT_EQ(Call("DELETE", "/api/media/file/gone%20one.mp3").body, R"({"ok":true})");
  EXPECT_EQ(Call("POST", "/api/media/delete", R"({"fileName":"gone two.mp3"})").body,
            R"({"ok":true})");
  // A delete body that is not JSON, or whose fileName is not a string, still answers ok.
  EXPECT_EQ(Call("POST", "/api/media/delete", "not json").body, R"({"ok":true})");
  EXPECT_EQ(Call("POST", "/api/media/delete", R"({"fileName":7})").body, R"({"ok":true})");
  // Both files were removed, so the spaced names were sanitised to the underscored ones on disk.
  EXPECT_TRUE(Names(media_->MediaDir()).empty());
}

TEST_F(MediaFilesTest, UploadsDecodeForgivinglyAndReplaceByName) {
  // With no fileName, the upload is stored as imported_track.mp3.
  Json first = JsonOf(Call("POST", "/api/media/upload", R"({"dataBase64":"aGVsbG8="})"));
  EXPECT_EQ(first, Json::parse(R"({"ok":true,"fileName":"imported_track.mp3","sizeBytes":5,
                                    "localUrl":"/api/media/file/imported_track.mp3"})"));
  // Whitespace and a newline inside the base64 are skipped, and the second upload replaces the
  // first.
  Json second = JsonOf(Call("POST", "/api/media/upload", "{\"dataBase64\":\" d29y\\nbGQh \"}"));
  EXPECT_EQ(second["sizeBytes"], 6);
  EXPECT_EQ(BodyOf(Call("GET", "/api/media/file/imported_track.mp3")), "world!");

  struct Case {
    std::string body;
    std::string fileName;
    std::string bytes;
  };
  // Characters outside the alphabet are skipped, text after padding is ignored, and spaces become
  // underscores with the extension lower-cased. Directory parts are dropped and .sh becomes .mp3.
  // A 5000-character stem is cut to 84 characters before its extension.
  const Case cases[] = {
      {R"({"dataBase64":"aGVs*#bG8","fileName":"My Song.FLAC"})", "My_Song.flac", "hello"},
      {R"({"dataBase64":"aGVsbG8=garbage","fileName":"pad.wav"})", "pad.wav", "hello"},
      {R"({"dataBase64":"aGVsbG8","fileName":"../../../evil.sh"})", "evil.mp3", "hello"},
      {R"({"dataBase64":"aA","fileName":")" + std::string(5000, 'n') + R"(.ogg"})",
       std::string(84, 'n') + ".ogg", "h"},
  };
  for (const Case& c : cases) {
    HttpResponse response = Call("POST", "/api/media/upload", c.body);
    SCOPED_TRACE(c.fileName);
    Json reply = JsonOf(response);
    EXPECT_EQ(reply["fileName"], c.fileName);
    EXPECT_EQ(reply["sizeBytes"], c.bytes.size());
    EXPECT_EQ(BodyOf(Call("GET", "/api/media/file/" + c.fileName)), c.bytes);
  }
  EXPECT_FALSE(fs::exists(root_ / "evil.sh"));
  EXPECT_FALSE(fs::exists(root_ / "evil.mp3"));

  // Text that decodes to nothing is no upload, and never truncates the file it names.
  for (const char* empty :
       {R"({"dataBase64":"   "})", R"({"fileName":"x.mp3"})", R"({"dataBase64":5})", "[1,2]", "",
        R"({"dataBase64":"!!!"})", R"({"dataBase64":"!!!!","fileName":"nothing.wav"})",
        R"({"dataBase64":"==aGVs"})", R"({"dataBase64":"a"})"}) {
    HttpResponse response = Call("POST", "/api/media/upload", empty);
    EXPECT_EQ(response.status, 400) << empty;
    EXPECT_EQ(response.body, R"({"ok":false,"error":"No audio file data was received."})");
  }
  // The failed uploads left the earlier file's bytes untouched.
  EXPECT_EQ(BodyOf(Call("GET", "/api/media/file/imported_track.mp3")), "world!");
  // Nothing but the finished files: no temporaries left behind.
  std::vector<std::string> expected = {std::string(84, 'n') + ".ogg", "My_Song.flac", "evil.mp3",
                                       "imported_track.mp3", "pad.wav"};
  std::sort(expected.begin(), expected.end());
  // Only finished files remain: no temporaries are left behind.
  EXPECT_EQ(Names(media_->MediaDir()), expected);
}

TEST_F(MediaFilesTest, StreamRedirectSendsThePlayerToTheHost) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/api/media/stream";
  // The address is percent-decoded and trimmed of its surrounding spaces before it becomes the
  // Location.
  request.query = "url=%20https%3A%2F%2Fradio.example%2Flive%3Fa%3D1%26b%3D2%20";
  HttpResponse response;
  ASSERT_TRUE(media_->MediaRoute(request, response));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.Header("Location"), "https://radio.example/live?a=1&b=2");
  EXPECT_EQ(response.Header("Connection"), "close");
  EXPECT_TRUE(response.body.empty());

  // A missing or empty url, a non-web scheme, an embedded newline or a wrongly named parameter all
  // give 400 with no Location.
  for (const char* query :
       {"", "url=", "url=ftp%3A%2F%2Fx", "url=http%3A%2F%2Fa%0Ab", "uri=http%3A%2F%2Fx"}) {
    HttpRequest bad = request;
    bad.query = query;
    HttpResponse reply;
    media_->MediaRoute(bad, reply);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, R"({"ok":false,"error":"Invalid audio address."})");
    EXPECT_EQ(reply.Header("Location"), "");
  }
}

// Whether a partial file may be continued rests on these: a validator that could inject
// a header line, a weak ETag (not allowed to ask for a range) or a malformed range must
// read as absent.
TEST(ReplyHeadTest, ReadsStatusRangeAndValidatorsOfTheLastWholeBlock) {
  struct Case {
    const char* headers;
    int status;
    std::optional<std::uint64_t> start, end, total, length;
    const char* etag;
    const char* lastModified;
  };
  // Only the last complete header block counts. Header names and the range unit are read in any
  // case. A "*" total or a total not past the range end reads as an absent total, and a weak ETag
  // reads as empty. A 416 range gives no range, and an unterminated line is ignored. Empty text
  // gives status 0.
  const Case cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-999/1000\r\nContent-Length: 900\r\n"
       "ETag: \"v1\"\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n",
       206, 100, 999, 1000, 900, "\"v1\"", "Tue, 14 Nov 2023 22:13:20 GMT"},
      // The redirect's block gives way to the answer's.
      {"HTTP/1.1 302 Found\r\nETag: \"old\"\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       200, {}, {}, {}, 5, "", ""},
      {"HTTP/1.1 206 Partial\r\ncontent-range: BYTES 0-9/*\r\netag: W/\"weak\"\r\n", 206, 0, 9, {}, {},
       "", ""},
      // Backwards, not numbers, a total inside the range: no range.
      {"HTTP/1.1 206 X\r\nContent-Range: bytes 9-1/10\r\n", 206, {}, {}, {}, {}, "", ""},
      {"HTTP/1.1 206 X\r\nContent-Range: bytes a-9/10\r\n", 206, {}, {}, {}, {}, "", ""},
      {"HTTP/1.1 206 X\r\nContent-Range: bytes 0-9/5\r\n", 206, 0, 9, {}, {}, "", ""},
      {"HTTP/1.1 416 X\r\nContent-Range: bytes */10\r\n", 416, {}, {}, {}, {}, "", ""},
      // A control character in a validator would end the header line it is sent in.
      {"HTTP/1.1 200 OK\r\nETag: \"a\x01b\"\r\n", 200, {}, {}, {}, {}, "", ""},
      // A line still being written does not count.
      {"HTTP/1.1 200 OK\r\nETag: \"partial", 200, {}, {}, {}, {}, "", ""},
      {"", 0, {}, {}, {}, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    ReplyHead head = ParseReplyHead(c.headers);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.rangeStart, c.start);
    EXPECT_EQ(head.rangeEnd, c.end);
    EXPECT_EQ(head.rangeTotal, c.total);
    EXPECT_EQ(head.length, c.length);
    EXPECT_EQ(head.etag, c.etag);
    EXPECT_EQ(head.lastModified, c.lastModified);
  }
}

}  // namespace
}  // namespace quarlo::testing
