// Shared helpers: text rules, date patterns, codecs and known-answer digests.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_scan.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace quarlo {
namespace {

// Trim strips ASCII whitespace and control bytes such as \x01 from both ends, but leaves a
// multi-byte UTF-8 blank at the front untouched; the case helpers change only ASCII letters, so
// the trailing non-ASCII bytes pass through as they are.
TEST(CommonText, TrimRemovesControlAndBlankOnly) {
  EXPECT_EQ(Trim("\t\r\n  queue \x01"), "queue");
  EXPECT_EQ(Trim("  "), "");
  EXPECT_EQ(Trim("\xC2\xA0x"), "\xC2\xA0x");  // non-ASCII blanks are kept
  EXPECT_EQ(LowerAscii("News\xC3\x89"), "news\xC3\x89");
  EXPECT_EQ(UpperAscii("get"), "GET");
}

// ParseInt64 yields a value only when the whole text is one signed integer: a leading space,
// trailing letters, a fraction or empty text gives nullopt, never a partial number.
TEST(CommonText, ParseInt64AcceptsOnlyWholeNumbers) {
  EXPECT_EQ(ParseInt64("42"), 42);
  EXPECT_EQ(ParseInt64("-7"), -7);
  EXPECT_EQ(ParseInt64("+5"), 5);
  // The last entry has 20 digits, beyond the int64 maximum of about 9.2e18, so overflow must be
  // reported and not wrapped.
  for (const char* bad : {"", "12a", " 1", "1.5", "abc", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
  }
}

TEST(CommonText, JsonEscapeKeepsSlashAndEscapesControls) {
  EXPECT_EQ(JsonEscape("a\"b\\c/d\n\x01"), "a\\\"b\\\\c/d\\n\\u0001");
  Json parsed;
  // Wrapping the escaped text in quotes and parsing it shows the escaping round-trips: the tab and
  // quote come back as the same bytes.
  ASSERT_TRUE(ParseJson("\"" + JsonEscape("x\ty\"z") + "\"", parsed));
  EXPECT_EQ(parsed.get<std::string>(), "x\ty\"z");
}

TEST(CommonJson, ReadingRules) {
  Json object;
  ASSERT_TRUE(ParseJson(R"({"a":"  x ","b":5})", object));
  EXPECT_EQ(JsonStr(object, "a"), "  x ");
  EXPECT_EQ(JsonTrimmedStr(object, "a"), "x");
  EXPECT_EQ(JsonStr(object, "b", "dflt"), "dflt");  // not a string
  EXPECT_EQ(JsonStr(object, "A", "dflt"), "dflt");  // names are case-sensitive
  EXPECT_FALSE(ParseJson("{\"a\":", object));
  EXPECT_EQ(JsonStr(object, "a"), "  x ");  // a failed parse leaves the value alone
  // Invalid UTF-8 is not refused on output: DumpJson swaps the 0xFF byte for the three-byte
  // replacement character EF BF BD.
  EXPECT_EQ(DumpJson(Json("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"");
}

// Nesting is read up to the limit and refused beyond it, however the text is built;
// a refused text never reaches code that would recurse over it.
TEST(CommonJson, NestingDeeperThanTheLimitDoesNotRead) {
  // For example, nested(2, '[', ']', "1") gives "[[1]]".
  auto nested = [](std::size_t depth, char open, char close, std::string_view inner) {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
  };
  // The wrapping object is itself one level, so x may hold only kJsonMaxDepth - 1 arrays: that
  // text reads, and one more array is refused.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {nested(kJsonMaxDepth, '[', ']', ""), true},
      {nested(kJsonMaxDepth + 1, '[', ']', ""), false},
      {"{\"x\":" + nested(kJsonMaxDepth - 1, '[', ']', "1") + "}", true},
      {"{\"x\":" + nested(kJsonMaxDepth, '[', ']', "1") + "}", false},
      {"{\"x\":" + nested(100000, '[', ']', "") + "}", false},
      {nested(100000, '[', ']', ""), false},
      {std::string(200000, '['), false},  // never closed
  };
  for (const Case& c : cases) {
    // The texts reach 200000 bytes, so the trace shows only their first 24 bytes and their size.
    SCOPED_TRACE(c.text.substr(0, 24) + "… (" + std::to_string(c.text.size()) + " bytes)");
    Json parsed;
    EXPECT_EQ(ParseJson(c.text, parsed), c.reads);
    // The accepted texts contain no spaces, so dumping the parse must give back exactly the input.
    if (c.reads) EXPECT_EQ(DumpJson(parsed), c.text);
  }
  // Objects nest the same way.
  std::string objects;
  // The loop runs kJsonMaxDepth + 1 times, one object level past the limit; the next line closes
  // every level, so the text fails only on depth.
  for (std::size_t i = 0; i <= kJsonMaxDepth; ++i) objects += "{\"k\":";
  objects += "0" + std::string(kJsonMaxDepth + 1, '}');
  Json parsed;
  EXPECT_FALSE(ParseJson(objects, parsed));
}

// Member order is kept; a repeated name keeps its first place and takes the last
// value, in small objects and in large ones alike.
TEST(CommonJson, ObjectsKeepOrderAndResolveRepeatedNames) {
  Json small;
  ASSERT_TRUE(ParseJson(R"({"b":1,"a":2,"b":3})", small));
  // "b" keeps its first place before "a" but takes the later value 3.
  EXPECT_EQ(DumpJson(small), R"({"b":3,"a":2})");

  std::string text = "{";
  // Names run from k49999 down to k0 while values run up from 0, so the expected order is the
  // reverse of name order and any sorting of keys would show.
  for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(49999 - i) + "\":" + std::to_string(i) + ",";
  // Both repeats reuse existing names, so the size stays 50000: k49999 keeps first place but
  // becomes null, and k7 becomes "again".
  text += R"("k7":"again","k49999":null})";
  Json large;
  ASSERT_TRUE(ParseJson(text, large));
  ASSERT_EQ(large.size(), 50000u);
  EXPECT_EQ(large.begin().key(), "k49999");
  EXPECT_TRUE(large.begin().value().is_null());
  EXPECT_EQ(large["k7"], "again");
  // The last member is still k0 with the value 49999 from the final loop step, so the repeats
  // moved nothing to the end.
  const auto& last = large.get_ref<const Json::object_t&>().back();
  EXPECT_EQ(last.first, "k0");
  EXPECT_EQ(last.second, 49999);
  // Scalars and strings at the top level, and trailing garbage.
  for (const char* scalar : {"1", "-2.5", "true", "null", "\"s\""}) {
    Json value;
    EXPECT_TRUE(ParseJson(scalar, value)) << scalar;
  }
  // These are empty text, blanks only, trailing text after a value, a trailing comma, a missing
  // colon and a string holding an invalid UTF-8 byte.
  for (const char* bad : {"", " ", "{} x", "[1,]", "{\"a\" 1}", "\"\xFF\""}) {
    Json value;
    EXPECT_FALSE(ParseJson(bad, value)) << bad;
  }
}

// The member scanner accepts exactly the objects the reader accepts, and hands over
// each member's raw value and the unescaped text of strings.
TEST(CommonJson, ScannerAgreesWithTheReader) {
  // deep sits exactly at the limit, one object level plus kJsonMaxDepth - 1 arrays, and tooDeep is
  // one past it, so reader and scanner must agree at that edge.
  const std::string deep = "{\"x\":" + std::string(kJsonMaxDepth - 1, '[') +
                           std::string(kJsonMaxDepth - 1, ']') + "}";
  const std::string tooDeep = "{\"x\":" + std::string(kJsonMaxDepth, '[') +
                              std::string(kJsonMaxDepth, ']') + "}";
  // The texts are strings built with an explicit length keep the NUL byte, so what follows it is
  // real trailing input both parsers must see.
  const std::string texts[] = {
      R"({})", " \t{ \"a\" : 1 , \"b\":[true,false,null,{\"c\":\"d\"}] }\r\n",
      "\xEF\xBB\xBF{\"bom\":0}", R"({"s":"caf\u00e9 \ud83d\ude00 \/\\\"\n"})",
      "{\"utf8\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", R"({"n":[-0,0.5,1e5,-2E-3,123456789012345678901234]})",
      R"({"dup":1,"dup":2})", deep, tooDeep, R"({"big":1e999})", R"({"big":-1.5e400})",
      R"([1])", R"("s")", R"({"a":1,})", R"({"a":01})", R"({"a":.5})", R"({"a":1.})",
      R"({"a":"\ud800"})", R"({"a":"\udc00"})", R"({"a":"\x41"})", "{\"a\":\"\x01\"}",
      "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}",
      R"({"a":tru})", R"({"a":1} {})", R"({a:1})", "", " ", "\xEF\xBB{}",
      std::string("{\"a\":1}\0{\"b\":2}", 15), std::string("{\"a\":\"x\0\"}", 10),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Json parsed;
    // Only objects count as read, since the scanner takes objects alone; the top-level array and
    // string are refusals on both sides.
    bool reads = ParseJson(text, parsed) && parsed.is_object();
    Json scanned = Json::object();
    // Each member's raw slice must parse on its own, and for strings the piecewise unescaper must
    // rebuild exactly the parsed text.
    bool scans = ScanJsonObject(text, [&](const std::string& name, std::string_view raw) {
      Json value;
      ASSERT_TRUE(ParseJson(raw, value)) << raw;
      if (value.is_string()) {
        std::string unescaped;
        EXPECT_TRUE(UnescapeJsonString(raw, [&](std::string_view p) { unescaped.append(p); }));
        EXPECT_EQ(unescaped, value.get<std::string>());
      }
      // Assigning by name lets a repeated name overwrite in place, as the reader does, so the two
      // dumps can be compared.
      scanned[name] = value;
    });
    EXPECT_EQ(scans, reads);
    if (reads && scans) EXPECT_EQ(DumpJson(scanned), DumpJson(parsed));
  }
}

TEST(CommonTime, PatternsFollowTheDocumentedExamples) {
  // The last field is milliseconds, as the .007 from zzz shows.
  LocalDateTime when{2026, 12, 14, 9, 5, 33, 7};
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", when), "2026-12-14 09:05:33");
  EXPECT_EQ(FormatDateTime("yyyymmdd_hhnnss", when), "20261214_090533");
  // After hh, mm is read as minutes, giving 05 as nn does.
  EXPECT_EQ(FormatDateTime("hh:mm:ss.zzz", when), "09:05:33.007");
}

TEST(CommonCrypto, KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // RFC 4231 test case 2
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  // Two 16-byte random draws are equal only with negligible chance.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

TEST(CommonCrypto, Base64AndHexRoundTripAndRejectGarbage) {
  // Lengths 0 to 3 cover every padding case of the final group, and the three-byte string adds NUL
  // and high bytes to check the codecs are binary-safe.
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"),
                            std::string("foo"), std::string("\0\xFF\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    EXPECT_EQ(HexDecode(HexEncode(bytes)), bytes);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // The strict decoder skips CR and LF inside the text.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg=="), "foob");
  // Refused are a character outside the alphabet, a lone character, padding in the middle, too
  // much padding and text of only invalid characters.
  for (const char* bad : {"Zm9v!", "Z", "Zm=9", "Zm9vY===", "@@@@"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  // An odd number of digits and non-hex digits are both refused.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

// The forgiving decoder gives the same bytes however its input is cut into pieces.
TEST(CommonCrypto, LenientBase64DecodesInAnyPieces) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"aGVsbG8=", "hello"},       {" d29y\nbGQh ", "world!"}, {"aGVs*#bG8", "hello"},
      {"aGVsbG8=garbage", "hello"}, {"aGVsbG8", "hello"},       {"aA", "h"},
      {"a", ""},                    {"!!!!", ""},               {"==aGVs", ""},
      {Base64Encode(std::string("\0\xFF\x10\x80", 4)), std::string("\0\xFF\x10\x80", 4)},
  };
  for (const Case& c : cases) {
    // A piece of 3 makes every four-character group straddle Feed calls; 1000 passes each text in
    // one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      SCOPED_TRACE(c.text + " in pieces of " + std::to_string(piece));
      LenientBase64Decoder decoder;
      std::string out;
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        decoder.Feed(std::string_view(c.text).substr(at, piece), out);
      }
      // Finish flushes a partial group: "aA" holds 12 bits, enough for one byte, while "a" holds
      // six and yields nothing.
      decoder.Finish(out);
      EXPECT_EQ(out, c.bytes);
    }
  }
}

// A piecewise write shows up whole or not at all.
TEST(CommonFiles, AtomicWriterReplacesOnlyOnCommit) {
  // A random suffix keeps the folders of concurrent runs apart.
  auto folder = std::filesystem::temp_directory_path() / ("quarlo_files_" + HexEncode(RandomBytes(4)));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "track.mp3").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  {
    AtomicFileWriter abandoned(path);
    ASSERT_TRUE(abandoned.Ok());
    EXPECT_TRUE(abandoned.Append("half of a new"));
  }
  // The writer was destroyed without Commit, so the old content survives.
  EXPECT_EQ(ReadFileBytes(path), "old");
  AtomicFileWriter writer(path);
  EXPECT_TRUE(writer.Append("new "));
  EXPECT_TRUE(writer.Append("bytes"));
  // Size counts the bytes appended so far: 4 + 5 = 9.
  EXPECT_EQ(writer.Size(), 9u);
  EXPECT_EQ(ReadFileBytes(path), "old");
  EXPECT_TRUE(writer.Commit());
  EXPECT_EQ(ReadFileBytes(path), "new bytes");
  // Exactly one entry in the folder means no temporary file was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()), 1);
  // The parent folder does not exist, so the writer is not Ok and Append and Commit fail as well.
  AtomicFileWriter nowhere((folder / "missing" / "x.mp3").string());
  EXPECT_FALSE(nowhere.Ok());
  EXPECT_FALSE(nowhere.Append("x"));
  EXPECT_FALSE(nowhere.Commit());
  std::filesystem::remove_all(folder);
}

TEST(CommonFiles, AtomicWriteReplacesWholeFileAndLeavesNoTemp) {
  auto folder = std::filesystem::temp_directory_path() / ("quarlo_files_" + HexEncode(RandomBytes(4)));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "a.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "first version, long"));
  // The second text is shorter, so a leftover tail from the first would show in the read below.
  ASSERT_TRUE(WriteFileAtomic(path, "second", /*ownerOnly=*/true));
  EXPECT_EQ(ReadFileBytes(path), "second");
  // With ownerOnly, every group and other permission bit must be clear.
  auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()), 1);
  EXPECT_FALSE(WriteFileAtomic((folder / "missing" / "b.json").string(), "x"));
  EXPECT_FALSE(ReadFileBytes((folder / "nothing").string()).has_value());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quarlo
