// Directory search pieces without the network: the request signature, the two answer
// shapes (hostile ones included), the day-long bounded cache and the credential file
// that hands the secret out only for the address it was saved for.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/files.h"
#include "media/directory.h"
#include "test_media_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// The signature header is the SHA-1 hex of key, secret and the decimal time joined with no
// separator, so K, S and 1700000000 sign "KS1700000000". The three headers come back in a fixed
// order: date, key, authorization.
TEST(MediaDirectoryTest, Sha1AndThePodcastIndexSignature) {
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::vector<std::string> headers = PodcastIndexHeaders("K", "S", 1700000000);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], "X-Auth-Date: 1700000000");
  EXPECT_EQ(headers[1], "X-Auth-Key: K");
  EXPECT_EQ(headers[2], "Authorization: " + Sha1Hex("KS1700000000"));
}

// Search words are percent-encoded byte by byte: "&" becomes %26, space %20, "/" %2F, and the two
// UTF-8 bytes of é become %C3%A9. The country is appended last.
TEST(MediaDirectoryTest, SearchAddressesEncodeTheWords) {
  EXPECT_EQ(ItunesSearchUrl("http://h", "r&b news/é", "ke"),
            "http://h/search?media=podcast&entity=podcast&limit=50&term=r%26b%20news%2F%C3%A9"
            "&country=ke");
  // An empty country leaves the country parameter out entirely, not as an empty value.
  EXPECT_EQ(ItunesSearchUrl("http://h", "x", ""),
            "http://h/search?media=podcast&entity=podcast&limit=50&term=x");
  // The Podcast Index base already carries its API path, and the search path and query are added
  // after it.
  EXPECT_EQ(PodcastIndexSearchUrl("http://h/api/1.0", "a b"),
            "http://h/api/1.0/search/byterm?max=50&q=a%20b");
}

// Of the seven results only three survive. Entries with no feed, a feed with a non-web scheme, or
// results that are not objects are dropped rather than failing the whole answer.
TEST(MediaDirectoryTest, ItunesAnswerKeepsShowsWithWebFeeds) {
  const std::string body = R"J({"results":[
    {"collectionName":"One","artistName":"A","feedUrl":"https://x/1.rss","artworkUrl100":"https://x/1.jpg",
     "artworkUrl600":"https://x/1-600.jpg","trackCount":12,"primaryGenreName":"News"},
    {"trackName":"Two","feedUrl":"http://x/2.rss","artworkUrl100":"javascript:alert(1)","trackCount":"9"},
    {"collectionName":"No feed"},
    {"collectionName":"Bad feed","feedUrl":"file:///etc/passwd"},
    {"feedUrl":"https://x/untitled.rss","trackCount":-4},
    "not an object", 7]})J";
  std::optional<std::vector<DirectoryShow>> shows = ParseItunesAnswer(body);
  ASSERT_TRUE(shows);
  ASSERT_EQ(shows->size(), 3u);
  EXPECT_EQ((*shows)[0].title, "One");
  // When both sizes are present, the 600-pixel artwork is preferred over the 100-pixel one.
  EXPECT_EQ((*shows)[0].artwork, "https://x/1-600.jpg");
  EXPECT_EQ((*shows)[0].episodes, 12);
  EXPECT_EQ((*shows)[0].genre, "News");
  EXPECT_EQ((*shows)[1].title, "Two");
  // A non-web artwork address is emptied without dropping the show, and a trackCount given as a
  // string reads as 0.
  EXPECT_EQ((*shows)[1].artwork, "");
  EXPECT_EQ((*shows)[1].episodes, 0);
  // With no collection or track name, the title falls back to the feed address.
  EXPECT_EQ((*shows)[2].title, "https://x/untitled.rss");

  // Each of these reads as no answer at all rather than an empty list: empty text, a bare array,
  // results that are not an array, non-JSON, and the other directory's shape.
  for (const std::string bad : {"", "[]", R"({"results":{}})", "<html>", R"({"feeds":[]})"}) {
    EXPECT_FALSE(ParseItunesAnswer(bad)) << bad;
  }
  // Deeply nested input (300 brackets each way) also reads as no answer.
  EXPECT_FALSE(ParseItunesAnswer(std::string(300, '[') + std::string(300, ']')));
  // Long answers are cut to the most shows one reply gives.
  std::string many = R"({"results":[)";
  for (int i = 0; i < 80; ++i)
    many += std::string(i ? "," : "") + R"({"feedUrl":"https://x/)" + std::to_string(i) + R"("})";
  // Eighty valid shows are trimmed to kDirectoryMostShows.
  EXPECT_EQ(ParseItunesAnswer(many + "]}")->size(), kDirectoryMostShows);
}

TEST(MediaDirectoryTest, PodcastIndexAnswerTakesArtworkThenImageAndTheFirstCategory) {
  const std::string body = R"({"status":"true","feeds":[
    {"title":"P","author":"","ownerName":"Owner","url":"https://p/feed","artwork":"","image":"https://p/i.png",
     "episodeCount":3,"categories":{"9":"Religion","10":"Faith"}},
    {"title":"Q","url":"https://q/feed","artwork":"https://q/a.png","categories":[]}]})";
  std::optional<std::vector<DirectoryShow>> shows = ParsePodcastIndexAnswer(body);
  ASSERT_TRUE(shows);
  ASSERT_EQ(shows->size(), 2u);
  // An empty author falls back to ownerName.
  EXPECT_EQ((*shows)[0].author, "Owner");
  // An empty artwork falls back to image. A categories object gives its first value as the genre,
  // and an empty categories array gives no genre.
  EXPECT_EQ((*shows)[0].artwork, "https://p/i.png");
  EXPECT_EQ((*shows)[0].genre, "Religion");
  EXPECT_EQ((*shows)[1].artwork, "https://q/a.png");
  EXPECT_EQ((*shows)[1].genre, "");
  // An iTunes-shaped body is not accepted as a Podcast Index answer.
  EXPECT_FALSE(ParsePodcastIndexAnswer(R"({"results":[]})"));
}

TEST(MediaDirectoryTest, CacheKeepsAnswersADayWithinItsBounds) {
  // The cache holds at most 3 entries and 100 bytes.
  DirectoryCache cache(3, 100);
  cache.Put("a", "1", 1000);
  EXPECT_EQ(cache.Get("a", 1000 + DirectoryCache::kLifetimeSecs - 1), "1");
  // The entry lives through put time plus kLifetimeSecs minus one and is gone exactly at the
  // lifetime. The expired lookup also removes it, so Entries drops to 0.
  EXPECT_FALSE(cache.Get("a", 1000 + DirectoryCache::kLifetimeSecs));
  EXPECT_EQ(cache.Entries(), 0u);
  // The oldest go first past the number of entries, and past the bytes.
  for (const char* key : {"k1", "k2", "k3", "k4"}) cache.Put(key, "v", 5);
  // The fourth put pushes out k1, the oldest.
  EXPECT_FALSE(cache.Get("k1", 5));
  EXPECT_EQ(cache.Get("k4", 5), "v");
  cache.Put("big", std::string(96, 'x'), 5);
  // Putting 96 bytes evicts all three earlier entries oldest first. The byte bound therefore
  // counts more than the values alone, since 96 plus three 1-byte values would still fit in 100.
  EXPECT_EQ(cache.Entries(), 1u);
  cache.Put("huge", std::string(200, 'x'), 5);  // larger than the whole cache: not kept
  EXPECT_FALSE(cache.Get("huge", 5));
  // A put refused for size evicts nothing that was already there.
  EXPECT_TRUE(cache.Get("big", 5));
  // A clock that went back does not make an entry live longer.
  EXPECT_FALSE(cache.Get("big", 4));
}

class MediaDirectoryKeyTest : public MediaTest {
 protected:
  MediaDirectoryKeyTest() : MediaTest("quarlo-dirkey-", "") {}
};

TEST_F(MediaDirectoryKeyTest, SecretIsHandedOutOnlyForItsAddress) {
  const std::string path = (root_ / "keys.json").string();
  DirectoryCredentials credentials(path);
  // With no file saved yet, no credentials are returned for any base.
  EXPECT_FALSE(credentials.ForBase("https://a"));
  ASSERT_TRUE(credentials.Save({"KEY12345", "SECRET", "https://a"}));
  // The saved file carries no group or others permission bits.
  EXPECT_EQ((fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all)),
            fs::perms::none);
  ASSERT_TRUE(credentials.ForBase("https://a"));
  EXPECT_EQ(credentials.ForBase("https://a")->secret, "SECRET");
  // Another address: nothing, and the secret is gone from the file for good.
  EXPECT_FALSE(credentials.ForBase("https://b"));
  EXPECT_FALSE(credentials.ForBase("https://a"));
  // The file on disk no longer contains the secret text.
  EXPECT_EQ(ReadFileBytes(path)->find("SECRET"), std::string::npos);
  // Only the secret is wiped; the key is still readable.
  EXPECT_EQ(credentials.Saved()->key, "KEY12345");
  // Every character but the last four is replaced by the same multi-byte mark.
  EXPECT_EQ(DirectoryCredentials::Masked("KEY12345"),
            "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
            "2345");
  EXPECT_TRUE(credentials.Clear());
  EXPECT_FALSE(credentials.Saved());
  // What could break a header line is never accepted.
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a\r\nX: y", std::string(201, 'k'), "caf\xC3\xA9"}) {
    // Rejected inputs: empty text, a space, CR LF, 201 characters, and non-ASCII bytes.
    EXPECT_FALSE(DirectoryCredentials::Acceptable(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarlo::testing
