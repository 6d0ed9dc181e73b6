// A feed's text cut down to what the interface's summary of it reads, so a refresh of
// hundreds of long feeds brings only their newest episodes into the page. The same cut
// as the interface's own (ui/js/podcasts/feed-slice.js): every item (RSS) or entry (Atom)
// but the ones kept is left out, everything around and between them stays as it is.
// Made only where the text is plainly shaped and every kept-or-dropped decision can be
// read the way the interface reads it; otherwise nothing is cut. No state, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

struct FeedSummaryShape {
  std::size_t newest = 20;    // the newest episodes by date, always kept
  std::int64_t since = 0;     // and every one published at or after this (Unix seconds)
  std::size_t most = 200;     // at most this many in all
};

struct FeedSlice {
  std::string text;
  std::size_t total = 0;  // items in the whole feed
};

// Unix seconds of an RFC 822 or ISO 8601 date as feeds write them (no zone: UTC); none
// when the text is neither.
std::optional<std::int64_t> ParseFeedDate(std::string_view text);

// The cut text, or none when nothing would be left out or the text cannot be cut safely.
std::optional<FeedSlice> SliceFeed(std::string_view text, const FeedSummaryShape& shape);

}  // namespace quarlo
