// The summary cut of a feed's text (see feed_slice.h). Dates are read as the interface's
// feed parser reads them (RFC 822 and ISO 8601, the zone names feeds write); a date in any
// other wording leaves the feed uncut, so the interface never ranks items otherwise than
// it would itself.
#include "media/feed_slice.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

namespace quarlo {
namespace {

// A zone name and its offset. UtcSeconds subtracts the offset, so "pdt" (-420) moves a local time
// 7 hours later to reach UTC.
struct Zone {
  const char* name;
  int minutes;  // east of UTC
};

// The zone names feeds write; a name not listed counts as UTC.
constexpr Zone kZones[] = {
    {"ut", 0},      {"utc", 0},     {"gmt", 0},     {"z", 0},       {"wet", 0},
    {"est", -300},  {"edt", -240},  {"cst", -360},  {"cdt", -300},  {"mst", -420},
    {"mdt", -360},  {"pst", -480},  {"pdt", -420},  {"akst", -540}, {"akdt", -480},
    {"hst", -600},  {"bst", 60},    {"west", 60},   {"cet", 60},    {"cest", 120},
    {"wat", 60},    {"eet", 120},   {"eest", 180},  {"cat", 120},   {"sast", 120},
    {"eat", 180},   {"msk", 180},   {"hkt", 480},   {"sgt", 480},   {"awst", 480},
    {"jst", 540},   {"kst", 540},   {"acst", 570},  {"aest", 600},  {"aedt", 660},
    {"nzst", 720},  {"nzdt", 780},
};

// The index of a match is the zero-based month that UtcSeconds takes. For example, "Sep" lowers to
// "sep", which sits at index 8.
constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// Each byte goes through unsigned char before std::tolower, because a negative char value other
// than EOF is undefined there.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty zone and any name not in kZones both count as UTC (0). A numeric offset keeps only its
// digits, so "+05:30" becomes "0530" and gives 330, and "-0800" gives -480.
int ZoneMinutes(const std::string& zone) {
  if (zone.empty()) return 0;
  if (zone[0] == '+' || zone[0] == '-') {
    std::string digits;
    for (char c : zone) {
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    }
    int hours = std::stoi(digits.substr(0, 2));
    int minutes = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
    return (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  std::string name = Lower(zone);
  for (const Zone& z : kZones) {
    if (name == z.name) return z.minutes;
  }
  return 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is shifted so that it starts in March, which puts the leap day last. Tracing
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// As the interface does: a day past the month's end runs on into the next month.
std::optional<std::int64_t> UtcSeconds(int year, int month0, int day, int hh, int mm, int ss,
                                       const std::string& zone) {
  // Any day up to 31 passes for every month. The checks also let through hour 24 and second 60,
  // which then roll into the next minute or day.
  if (month0 < 0 || month0 > 11 || day < 1 || day > 31 || hh > 24 || mm > 59 || ss > 60) {
    return std::nullopt;
  }
  // Days are counted from the month's first day, so an overlong day runs on. In a non-leap year,
  // February 31 lands on March 3.
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month0 + 1), 1) + (day - 1);
  // The zone offset is subtracted, so 12:00 at +0200 becomes 10:00 UTC.
  return days * 86400 + hh * 3600 + mm * 60 + ss - ZoneMinutes(zone) * 60;
}

// A group that did not match reads as 0. A date without a time is therefore midnight, and one
// without seconds is at :00.
int Number(const std::ssub_match& m) { return m.matched && m.length() > 0 ? std::stoi(m.str()) : 0; }

// The pattern takes a date, an optional time whose fractional seconds are matched but ignored, and
// an optional zone. icase lets "z" and lowercase zone names match.
const std::regex& IsoDate() {
  static const std::regex re(
      R"(^(\d{4})-(\d{1,2})-(\d{1,2})(?:[T\s]+(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?)?\s*(Z|[A-Z]{2,4}|[+-]\d{2}(?::?\d{2})?)?$)",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}

// The pattern takes an optional weekday, then day, month word, two- or four-digit year, an
// optional time and an optional zone name or offset.
const std::regex& RfcDate() {
  static const std::regex re(
      R"(^(?:[A-Za-z]+\.?,?\s*)?(\d{1,2})[\s-]+([A-Za-z]{3,9})\.?[\s-]+(\d{2}|\d{4})(?:\s+(\d{1,2}):(\d{2})(?::(\d{2}))?)?\s*([A-Za-z]{1,5}|[+-]\d{2}:?\d{2})?$)",
      std::regex::ECMAScript);
  return re;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the next "<tag" opening (followed by a blank or ">") is, from `from`.
std::size_t FindOpening(std::string_view text, std::string_view tag, std::size_t from) {
  // The character after the name must be a blank or '>', so "<items" and "<item:x" are skipped. A
  // match at the very end of the text is not counted.
  const std::string open = "<" + std::string(tag);
  for (std::size_t at = text.find(open, from); at != std::string_view::npos;
       at = text.find(open, at + 1)) {
    std::size_t after = at + open.size();
    if (after < text.size() && (IsBlank(text[after]) || text[after] == '>')) return at;
  }
  return std::string_view::npos;
}

// The first date element's text inside an item: pubDate, dc:date, published or updated
// (the first of them in the text), blanks around it left out.
std::optional<std::string> ItemDate(std::string_view item) {
  // best holds the earliest position among the four names. The inner loop stops once it passes
  // best, and each name stops at its first real opening.
  std::size_t best = std::string_view::npos;
  std::size_t nameEnd = 0;
  for (std::string_view name : {"<pubDate", "<dc:date", "<published", "<updated"}) {
    for (std::size_t at = item.find(name); at != std::string_view::npos && at < best;
         at = item.find(name, at + 1)) {
      std::size_t after = at + name.size();
      if (after < item.size() && (IsBlank(item[after]) || item[after] == '>')) {
        best = at;
        nameEnd = after;
        break;
      }
    }
  }
  if (best == std::string_view::npos) return std::nullopt;
  // Attributes may stand between the name and '>'.
  std::size_t open = item.find('>', nameEnd);
  if (open == std::string_view::npos) return std::nullopt;
  // The text must run straight to a closing tag. A child element or CDATA inside the date gives
  // none, while an empty element gives "".
  std::size_t end = item.find('<', open + 1);
  if (end == std::string_view::npos || end + 1 >= item.size() || item[end + 1] != '/') return std::nullopt;
  return std::string(item.substr(open + 1, end - open - 1));
}

}  // namespace

std::optional<std::int64_t> ParseFeedDate(std::string_view raw) {
  std::size_t from = 0;
  std::size_t to = raw.size();
  while (from < to && IsBlank(raw[from])) ++from;
  while (to > from && IsBlank(raw[to - 1])) --to;
  const std::string text(raw.substr(from, to - from));
  // The 80-character cap bounds the work the regexes can do.
  if (text.empty() || text.size() > 80) return std::nullopt;
  std::smatch m;
  if (std::regex_match(text, m, IsoDate())) {
    return UtcSeconds(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]),
                      Number(m[6]), m[7].str());
  }
  if (std::regex_match(text, m, RfcDate())) {
    // Only the first three letters are compared, so "September" and "Sept" both give index 8.
    const std::string month = Lower(m[2].str().substr(0, 3));
    auto found = std::find(std::begin(kMonths), std::end(kMonths), month);
    if (found == std::end(kMonths)) return std::nullopt;
    int year = Number(m[3]);
    // Two-digit years pivot at 50: "49" becomes 2049 and "50" becomes 1950.
    if (m[3].length() == 2) year += year < 50 ? 2000 : 1900;
    return UtcSeconds(year, static_cast<int>(found - std::begin(kMonths)), Number(m[1]), Number(m[4]),
                      Number(m[5]), Number(m[6]), m[7].str());
  }
  return std::nullopt;
}

std::optional<FeedSlice> SliceFeed(std::string_view text, const FeedSummaryShape& shape) {
  std::string_view tag;
  // When a text holds both kinds, RSS items win over Atom entries.
  if (FindOpening(text, "item", 0) != std::string_view::npos) {
    tag = "item";
  } else if (FindOpening(text, "entry", 0) != std::string_view::npos) {
    tag = "entry";
  } else {
    return std::nullopt;
  }
  // An item could hide inside CDATA or a comment that opens before one: not plain.
  std::size_t lastItem = 0;
  // Both tag kinds are looked for here, without a boundary check. This makes lastItem the farthest
  // point any item could start.
  for (std::string_view open : {std::string_view("<item"), std::string_view("<entry")}) {
    std::size_t at = text.rfind(open);
    if (at != std::string_view::npos) lastItem = std::max(lastItem, at);
  }
  for (std::string_view mark : {std::string_view("<![CDATA["), std::string_view("<!--")}) {
    std::size_t at = text.find(mark);
    if (at != std::string_view::npos && at < lastItem) return std::nullopt;
  }

  const std::string close = "</" + std::string(tag) + ">";
  struct Span {
    std::size_t from;
    std::size_t to;
  };
  std::vector<Span> spans;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = FindOpening(text, tag, at);
    if (open == std::string_view::npos) break;
    // A span runs from the opening to the end of its closing tag. An opening with no close, or a
    // second opening before that close, leaves the feed uncut.
    std::size_t end = text.find(close, open);
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t inner = FindOpening(text, tag, open + 1);
    if (inner != std::string_view::npos && inner < end) return std::nullopt;  // nested
    spans.push_back({open, end + close.size()});
    at = end + close.size();
  }
  // When there are no more items than the newest count, nothing could be dropped.
  if (spans.size() <= shape.newest) return std::nullopt;

  struct Dated {
    std::int64_t when;
    std::size_t index;
  };
  std::vector<Dated> dated;
  dated.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    std::optional<std::string> written = ItemDate(text.substr(spans[i].from, spans[i].to - spans[i].from));
    // An item without a date element, or with an empty one, ranks as time 0, behind every dated
    // item.
    std::int64_t when = 0;
    if (written) {
      std::optional<std::int64_t> parsed = ParseFeedDate(*written);
      // A date in another wording: the interface would read it otherwise, so no cut.
      if (!parsed && !written->empty()) return std::nullopt;
      when = parsed.value_or(0);
    }
    dated.push_back({when, i});
  }
  // Items are ordered newest first, and equal dates keep their feed order.
  std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    return a.when != b.when ? a.when > b.when : a.index < b.index;
  });
  std::vector<bool> keep(spans.size(), false);
  std::size_t kept = 0;
  // The first `newest` ranks are kept whatever their date, and later ones only if they are at or
  // after `since`. Keeping stops at `most`: with 250 items all inside the window, the 200 newest
  // are kept.
  for (std::size_t rank = 0; rank < dated.size() && kept < shape.most; ++rank) {
    if (rank < shape.newest || dated[rank].when >= shape.since) {
      keep[dated[rank].index] = true;
      ++kept;
    }
  }

  FeedSlice slice;
  slice.total = spans.size();
  slice.text.reserve(text.size() / 2);
  // The text before the first item is copied, then each kept span. The gap after every span is
  // copied too, even after a dropped one, so everything between and after items stays.
  slice.text.append(text.substr(0, spans[0].from));
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (keep[i]) slice.text.append(text.substr(spans[i].from, spans[i].to - spans[i].from));
    std::size_t gapEnd = i + 1 < spans.size() ? spans[i + 1].from : text.size();
    slice.text.append(text.substr(spans[i].to, gapEnd - spans[i].to));
  }
  return slice;
}

}  // namespace quarlo
