// Kept feed copies (one file per address, bounded in total, fetch time as the file's
// time) and the length a host announces in the headers the download tool writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/crypto.h"
#include "media/feed_copies.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

TEST(AnnouncedLengthTest, ReadsTheLastWholeSuccessfulBlock) {
  struct Case {
    const char* headers;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 5242880\r\n\r\n", 5242880},
      {"HTTP/1.1 200 OK\r\ncontent-length:  77 \r\n", 77},
      // A redirect's block is followed by the answer's own (curl -D of one hop, or -L).
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "9000\r\n\r\n",
       9000},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 120\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n", std::nullopt},  // streamed
      // The tool is still writing: a line without its end does not count.
      {"HTTP/1.1 200 OK\r\nContent-Length: 52", std::nullopt},
      {"HTTP/2 200\r\ncontent-length: 12\r\n", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AnnouncedLength(c.headers), c.length) << c.headers;
}

TEST(IsoUtcTest, FormatsUnixSecondsInUtc) {
  EXPECT_EQ(IsoUtc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(IsoUtc(1797327912), "2026-12-15T09:45:12Z");
  EXPECT_EQ(IsoUtc(951782400), "2000-02-29T00:00:00Z");
}

class FeedCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("quarlo-feedcopies-" + std::to_string(random()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string Folder() const { return folder_.string() + "/"; }
  std::uint64_t Total() const {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) total += entry.file_size();
    return total;
  }
  fs::path folder_;
};

TEST_F(FeedCopiesTest, KeepsOneCopyPerAddressNamedByItsDigest) {
  FeedCopies copies(Folder(), 1 << 20);
  ASSERT_TRUE(copies.Keep("http://a.example/feed.xml", "<rss>one</rss>"));
  ASSERT_TRUE(copies.Keep(" http://a.example/feed.xml ", "<rss>two</rss>"));  // same address
  ASSERT_TRUE(copies.Keep("http://b.example/feed.xml", "<rss>b</rss>"));
  EXPECT_TRUE(fs::exists(folder_ / (Sha256Hex("http://a.example/feed.xml") + ".feed")));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);

  std::optional<FeedCopies::Copy> a = copies.Find("http://a.example/feed.xml");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "<rss>two</rss>");
  const std::string path = Folder() + FeedCopies::NameFor("http://a.example/feed.xml");
  EXPECT_EQ(a->fetchedAt, platform::FileModifiedTime(path).value_or(0));
  EXPECT_FALSE(copies.Find("http://c.example/feed.xml"));
}

TEST_F(FeedCopiesTest, AnUnchangedFeedRenewsItsTime) {
  FeedCopies copies(Folder(), 1 << 20);
  const std::string url = "http://a.example/feed.xml";
  ASSERT_TRUE(copies.Keep(url, "<rss>same</rss>"));
  const std::string path = Folder() + FeedCopies::NameFor(url);
  ASSERT_TRUE(platform::SetFileModifiedTime(path, 1000));
  ASSERT_TRUE(copies.Keep(url, "<rss>same</rss>"));
  EXPECT_GT(copies.Find(url)->fetchedAt, 1000);
  EXPECT_EQ(copies.Find(url)->body, "<rss>same</rss>");
}

TEST_F(FeedCopiesTest, StaysWithinItsBudgetDroppingTheCopiesFetchedLongestAgo) {
  FeedCopies copies(Folder(), 2500);
  const std::string kilobyte(1000, 'x');
  for (int i = 0; i < 3; ++i) {
    const std::string url = "http://h.example/" + std::to_string(i);
    ASSERT_TRUE(copies.Keep(url, kilobyte));
    platform::SetFileModifiedTime(Folder() + FeedCopies::NameFor(url), 1000 + i);
  }
  // Three copies of 1000 bytes do not fit in 2500: the oldest went when the third came.
  EXPECT_LE(Total(), 2500u);
  EXPECT_FALSE(copies.Find("http://h.example/0"));
  EXPECT_TRUE(copies.Find("http://h.example/1"));
  EXPECT_TRUE(copies.Find("http://h.example/2"));

  // A copy larger than the whole budget is still kept, alone: the newest copy never goes.
  ASSERT_TRUE(copies.Keep("http://h.example/big", std::string(3000, 'y')));
  EXPECT_TRUE(copies.Find("http://h.example/big"));
  EXPECT_FALSE(copies.Find("http://h.example/1"));
  EXPECT_FALSE(copies.Find("http://h.example/2"));

  // Files that are not copies (a temporary file of a write in progress) are not counted
  // or removed.
  std::ofstream(folder_ / "abc.feed.1234.tmp") << std::string(5000, 'z');
  ASSERT_TRUE(copies.Keep("http://h.example/small", "s"));
  EXPECT_TRUE(fs::exists(folder_ / "abc.feed.1234.tmp"));
}

TEST_F(FeedCopiesTest, ValidatorsTravelWithTheirCopyAndGoWithIt) {
  FeedCopies copies(Folder(), 2500);
  const std::string url = "http://v.example/feed.xml";
  ASSERT_TRUE(copies.Keep(url, "<rss>one</rss>", {"\"e1\"", "Tue, 15 Dec 2026 09:25:12 GMT"}));
  EXPECT_EQ(copies.Find(url)->validators.etag, "\"e1\"");
  EXPECT_EQ(copies.Find(url)->validators.lastModified, "Tue, 15 Dec 2026 09:25:12 GMT");

  // A new version without validators must not keep the old version's.
  ASSERT_TRUE(copies.Keep(url, "<rss>two</rss>"));
  EXPECT_TRUE(copies.Find(url)->validators.Empty());
  ASSERT_TRUE(copies.Keep(url, "<rss>two</rss>", {"\"e2\"", ""}));
  EXPECT_EQ(copies.Find(url)->validators.etag, "\"e2\"");

  // Renewing keeps body and validators and makes the copy fetched now.
  platform::SetFileModifiedTime(Folder() + FeedCopies::NameFor(url), 1000);
  ASSERT_TRUE(copies.Renew(url));
  EXPECT_GT(copies.Find(url)->fetchedAt, 1000);
  EXPECT_EQ(copies.Find(url)->validators.etag, "\"e2\"");
  EXPECT_FALSE(copies.Renew("http://v.example/never-kept.xml"));

  // A copy trimmed away takes its validators with it.
  platform::SetFileModifiedTime(Folder() + FeedCopies::NameFor(url), 1000);
  ASSERT_TRUE(copies.Keep("http://v.example/big", std::string(2490, 'b')));
  EXPECT_FALSE(copies.Find(url));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST(HeaderValueTest, FindsTheFirstHeaderOfThatNameInAnyCase) {
  const std::string block =
      "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nlast-modified:  Tue, 15 Dec 2026 09:25:12 GMT \r\n"
      "X-ETag: no\r\nEtag: \"second\"\r\n\r\n";
  EXPECT_EQ(HeaderValue(block, "etag"), "\"abc\"");
  EXPECT_EQ(HeaderValue(block, "Last-Modified"), "Tue, 15 Dec 2026 09:25:12 GMT");
  EXPECT_EQ(HeaderValue(block, "Content-Length"), "");
}

}  // namespace
}  // namespace quarlo::testing
