// Recognising text already in normalised form: whatever is recognised must be exactly
// what the document model writes for its own reading of it (else the store would keep
// text in another form), and what the model writes must be recognised (else the fast
// way is never taken).
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "store/normalised_json.h"
#include "test_store_fixture.h"

namespace quarlo::testing {
namespace {

using normalised_json::IsNormalised;

// True when the model reads the text and writes it back unchanged.
bool RoundTrips(const std::string& text) {
  Json value;
  return ParseJson(text, value) && DumpJson(value) == text;
}

TEST(StoreNormalisedJson, RecognisesExactlyTheModelsOwnForm) {
  const std::vector<std::string> normalised = {
      "null", "true", "false", "0", "-1", "42", "18446744073709551615", "-9223372036854775808",
      "1.5", "-0.5", "0.1", "1e+21", "1.0", "-0.0", "\"\"", "\"a\\\"b\\\\c\"",
      "\"\\b\\f\\n\\r\\t\\u0000\\u001f\"", "\"\x7f\"", "\"caf\xC3\xA9 \xF0\x9F\x8E\xA7 \xE2\x80\xA8\"",
      "[]", "{}", "[1,[2,{}],{\"a\":[]}]", "{\"a\":1,\"b\":{\"a\":2}}", "{\"\":0}",
  };
  for (const std::string& text : normalised) {
    EXPECT_TRUE(IsNormalised(text)) << text;
    EXPECT_TRUE(RoundTrips(text)) << text;
  }
  const std::vector<std::string> other = {
      "", " 1", "1 ", "[1, 2]", "{\"a\" :1}", "01", "-0", "+1", "1.", ".5", "1.50", "1E+21", "1e21",
      "1e-7", "18446744073709551616", "-9223372036854775809", "1e400", "\"\\/\"", "\"\\u0041\"",
      "\"\\u001F\"", "\"\\u007f\"", "\"\\u000a\"", "\"\\u00e9\"", "\"\t\"", "\"\xC3\"", "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"", "{\"a\":1,\"a\":2}", "[1,]", "{,}",
      "tru", "nul", "\"open", "[1]x", std::string(70, '[') + std::string(70, ']'),
  };
  for (const std::string& text : other) EXPECT_FALSE(IsNormalised(text)) << text;
  // Repeated members are found in large objects too.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(IsNormalised(large + "\"z\":0}"));
  EXPECT_FALSE(IsNormalised(large + "\"k3\":0}"));

  std::vector<normalised_json::Member> members;
  ASSERT_TRUE(IsNormalised(R"({"section":"a\"b","data":[1,{"x":2}]})", &members));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "section");
  EXPECT_EQ(normalised_json::Unescape(members[0].value.substr(1, members[0].value.size() - 2)), "a\"b");
  EXPECT_EQ(members[1].value, R"([1,{"x":2}])");
  EXPECT_EQ(normalised_json::Unescape("t\\u0001\\n\\\\"), std::string("t\x01\n\\"));
}

// Random documents as the model writes them are recognised; any text recognised,
// including those documents with random damage, reads back to itself.
// Removing the blanks between tokens must never change what a text says: what was not
// JSON must not become JSON, and what was must read as the same value.
TEST(StoreNormalisedJson, RemovingBlanksKeepsWhatTheTextSays) {
  struct Case {
    std::string text;
    const char* compact;  // nullptr: refused
  } cases[] = {
      {" { \"a b\" : [ 1 , 2 ] ,\n\t\"c\":\r\n\" x \" } ", R"({"a b":[1,2],"c":" x "})"},
      {R"(["a\" ,b" , "\\" ])", R"(["a\" ,b","\\"])"},
      {"[1 2]", nullptr},
      {"1 .5", nullptr},
      {"- 1", nullptr},
      {"tr ue", nullptr},
      {R"(["a" "b"])", nullptr},
      {R"({"a":1} {"b":2})", R"({"a":1}{"b":2})"},  // still not JSON either way
      {R"(["open)", nullptr},
      {R"(["trailing\)", nullptr},
      {"\f1", "\f1"},  // only the four JSON blanks go
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    bool done = normalised_json::RemoveBlanks(c.text, out);
    ASSERT_EQ(done, c.compact != nullptr) << out;
    Json before;
    bool parsed = ParseJson(c.text, before);
    if (!done) continue;
    EXPECT_EQ(out, c.compact);
    Json after;
    ASSERT_EQ(ParseJson(out, after), parsed);
    if (parsed) EXPECT_EQ(after, before);
  }
}

TEST(StoreNormalisedJson, RandomDocumentsAndDamageKeepTheRule) {
  std::mt19937_64 random(20240615);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", std::string(1, '\x01'), "\x7f",
                                           "\xC3\xA9", "\xF0\x9F\x8E\xA7", "/", " ", "\xE2\x80\xA8"};
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (depth > 4 ? pick(6) : pick(8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(random()) >> pick(64);
      case 3: return random();
      case 4: {
        double values[] = {0.1, -0.0, 1e21, 1e-7, 123.456, 5e-324, 1.7976931348623157e308, 2.5};
        return values[pick(8)] * (pick(2) ? 1 : -1);
      }
      case 5: {
        std::string text;
        for (int i = pick(6); i > 0; --i) text += pieces[pick(static_cast<int>(pieces.size()))];
        return text;
      }
      case 6: {
        Json list = Json::array();
        for (int i = pick(5); i > 0; --i) list.push_back(make(depth + 1));
        return list;
      }
      default: {
        Json object = Json::object();
        for (int i = pick(5); i > 0; --i) object[pieces[pick(4)] + std::to_string(pick(4))] = make(depth + 1);
        return object;
      }
    }
  };
  const std::string damage = " ,:[]{}\"\\0.eE+-u1";
  int recognised = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = DumpJson(make(0));
    ASSERT_TRUE(IsNormalised(text)) << text;
    for (int k = 0; k < 3; ++k) {
      std::string damaged = text;
      std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(damaged.size()) + 1));
      switch (pick(3)) {
        case 0: damaged.insert(at, 1, damage[pick(static_cast<int>(damage.size()))]); break;
        case 1: if (at < damaged.size()) damaged.erase(at, 1); break;
        default: if (at < damaged.size()) damaged[at] = damage[pick(static_cast<int>(damage.size()))];
      }
      if (IsNormalised(damaged)) {
        ++recognised;
        ASSERT_TRUE(RoundTrips(damaged)) << damaged;
      }
    }
  }
  EXPECT_GT(recognised, 100);  // the damage sometimes leaves normalised text, and it holds
}

class StoreNormalisedWriteTest : public StoreTest {};

// The fast way and the long way store the same text for the same value.
TEST_F(StoreNormalisedWriteTest, PutSectionStoresTheSameTextEitherWay) {
  auto db = Open();
  std::string normalised = R"({"e1":{"pos":12.5,"title":"Caf\u00e9? no: é \"q\""},"e2":[1,2.25,null]})";
  normalised = DumpJson(Parsed(normalised));
  ASSERT_TRUE(IsNormalised(normalised));
  ASSERT_TRUE(db->PutSection("fast", normalised));
  ASSERT_TRUE(db->PutSection("slow", " { \"e1\" : {\"pos\":12.50,\"title\":\"Caf\\u00e9? no: \\u00e9 \\\"q\\\"\"},"
                                     "\"e2\":[1,2.25e0,null]} "));
  EXPECT_EQ(db->GetSection("fast"), normalised);
  EXPECT_EQ(db->GetSection("slow"), normalised);
}

}  // namespace
}  // namespace quarlo::testing
