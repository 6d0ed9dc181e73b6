// The summary cut of a feed's text: dates read as the interface reads them, the newest
// items and those of the last weeks kept in their places, and no cut where the text is
// not plain or a date is written in a wording the interface would read otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "media/feed_slice.h"

namespace quarlo {
namespace {

TEST(FeedSliceTest, DatesAreReadAsFeedsWriteThem) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Wed, 02 Dec 2026 10:00:00 GMT", 1796205600},
      {"  Wed, 02 Dec 2026 10:00:00 +0000 ", 1796205600},
      {"Wed, 02 Dec 2026 12:00:00 +0200", 1796205600},
      {"2 Dec 2026 05:00:00 EST", 1796205600},
      {"Wed, 2 December 26 10:00 UT", 1796205600},
      {"2026-12-02T10:00:00Z", 1796205600},
      {"2026-12-02T13:00:00.250+03:00", 1796205600},
      {"2026-12-02", 1796169600},
      {"2026-11-31", 1796083200},  // runs on into December 1, as the interface reads it
      {"Wed, 02 Dec 2026 10:00:00 XYZ", 1796205600},  // a zone nobody knows counts as UTC
      {"2026-13-02", std::nullopt},
      {"December 2, 2026", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFeedDate(c.text), c.seconds);
  }
}

std::string Item(int n, const std::string& date) {
  return "<item><title>E" + std::to_string(n) + "</title><pubDate>" + date + "</pubDate></item>";
}

// 300 items in shuffled date order, one a day from 2026-01-01, and channel elements after them.
std::string LongFeed(std::vector<int>* order = nullptr) {
  std::string text = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Long</title>)";
  for (int i = 0; i < 300; ++i) {
    int n = (i * 7919) % 300;
    if (order) order->push_back(n);
    char date[40];
    std::int64_t t = 1767225600 + static_cast<std::int64_t>(n) * 86400;
    std::time_t tt = static_cast<std::time_t>(t);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&tt));
    text += Item(n, date);
    text += "\n";
  }
  return text + "<image><url>http://x/cover.png</url></image></channel></rss>";
}

TEST(FeedSliceTest, KeepsTheNewestAndTheRecentInTheirPlaces) {
  std::vector<int> order;
  const std::string feed = LongFeed(&order);
  FeedSummaryShape shape;
  shape.newest = 3;
  shape.since = 1767225600 + 290LL * 86400;  // items 290..299 are "recent"
  shape.most = 8;
  std::optional<FeedSlice> cut = SliceFeed(feed, shape);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->total, 300u);
  // Kept: the 8 newest (299 down to 292), in the order the feed wrote them.
  std::vector<int> expected;
  for (int n : order) {
    if (n >= 292) expected.push_back(n);
  }
  std::vector<int> kept;
  for (std::size_t at = cut->text.find("<title>E"); at != std::string::npos; at = cut->text.find("<title>E", at + 1)) {
    kept.push_back(std::stoi(cut->text.substr(at + 8)));
  }
  EXPECT_EQ(kept, expected);
  // Everything around the items stays: the head, the gaps between them, the channel's tail.
  EXPECT_EQ(cut->text.rfind(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Long</title>)", 0), 0u);
  EXPECT_NE(cut->text.find("<image><url>http://x/cover.png</url></image></channel></rss>"), std::string::npos);
  EXPECT_EQ(std::count(cut->text.begin(), cut->text.end(), '\n'), 300);
}

TEST(FeedSliceTest, NoCutWhereTheTextIsNotPlainOrADateIsWrittenOtherwise) {
  FeedSummaryShape shape;
  shape.newest = 1;
  shape.most = 1;
  const std::string head = "<rss><channel>";
  const std::string two = Item(1, "2026-01-01") + Item(2, "2026-01-02");
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"nothing would be left out", head + Item(1, "2026-01-01") + "</channel></rss>"},
      {"CDATA before an item", head + "<description><![CDATA[x]]></description>" + two + "</channel></rss>"},
      {"a comment before an item", head + "<!-- <item> -->" + two + "</channel></rss>"},
      {"nested items", head + "<item><item></item></item>" + two + "</channel></rss>"},
      {"an unclosed item", head + two + "<item><title>x</title></channel></rss>"},
      {"a date in other words", head + Item(1, "December 2, 2026") + Item(2, "2026-01-02") + "</channel></rss>"},
      {"no items at all", head + "<title>Empty</title></channel></rss>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(SliceFeed(c.text, shape));
  }
  // Atom entries are cut alike; an entry without a date ranks oldest.
  std::string atom = R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>A</title>)"
                     "<entry><title>old</title></entry>"
                     "<entry><title>new</title><updated>2026-02-01T00:00:00Z</updated></entry></feed>";
  std::optional<FeedSlice> cut = SliceFeed(atom, shape);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->total, 2u);
  EXPECT_EQ(cut->text.find("old"), std::string::npos);
  EXPECT_NE(cut->text.find("<title>new</title>"), std::string::npos);
}

}  // namespace
}  // namespace quarlo
