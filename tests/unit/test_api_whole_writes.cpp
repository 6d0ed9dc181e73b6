// Whole-section writes with a base revision through HandleRequest: a write whose
// section moved after its base answers 409 with the current value and revision and
// changes nothing, in each write form and whether or not the body is in normalised
// form; without a base a write keeps its old meaning.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "test_api_fixture.h"

namespace quarlo::testing {
namespace {

class ApiWholeWritesTest : public ApiTest {
 protected:
  HttpResponse Put(const std::string& body) { return Call("POST", "/api/state/put", body); }
  void Change(const std::string& section, const std::string& ops) {
    ASSERT_EQ(
        Call("POST", "/api/state/change", R"({"section":")" + section + R"(","ops":)" + ops + "}")
            .status,
        200);
  }
};

// Another device inserts an item after this one read the queue at `base`; writing the
// old list back whole would remove that item again.
TEST_F(ApiWholeWritesTest, StaleWholeWriteIsRefusedInEveryForm) {
  struct Case {
    const char* name;
    std::string body;  // $ is the base revision
    bool several;      // a write of several sections: conflicts listed under "sections"
  } cases[] = {
      {"single section", R"({"section":"queue","data":[],"baseRev":$})", false},
      {"single section, base by name", R"({"section":"queue","data":[],"baseRev":{"queue":$}})",
       false},
      {"patch", R"({"patch":{"queue":[],"history":[9]},"baseRev":{"queue":$,"history":$}})", true},
      {"patch, one base for all", R"({"patch":{"queue":[],"history":[9]},"baseRev":$})", true},
      {"bare object", R"({"queue":[],"history":[9],"baseRev":$})", true},
  };
  for (const auto& c : cases) {
    for (bool spaced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (spaced ? ", spaced" : ""));
      ASSERT_TRUE(db_->PutSection("queue", "[]"));
      ASSERT_TRUE(db_->PutSection("history", "[]"));
      std::uint64_t base = db_->Revision();
      Change("queue", R"([{"op":"insert","item":{"id":"other"}}])");
      std::uint64_t moved = db_->Revision();
      std::string body = c.body;
      for (std::size_t at; (at = body.find('$')) != std::string::npos;) {
        body.replace(at, 1, std::to_string(base));
      }
      if (spaced) body = DumpJsonIndented(Parsed(body), 2);

      HttpResponse refused = Put(body);
      ASSERT_EQ(refused.status, 409) << refused.body;
      Json reply = Parsed(refused.body);
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["conflict"], true);
      EXPECT_TRUE(reply["error"].is_string());
      EXPECT_EQ(reply["section"], "queue");
      const Json& conflict = c.several ? reply["sections"]["queue"] : reply;
      EXPECT_EQ(conflict["value"], Parsed(R"([{"id":"other"}])"));
      EXPECT_EQ(conflict["rev"], moved);
      if (c.several) EXPECT_FALSE(reply["sections"].contains("history"));  // did not move
      // Nothing of the write is stored, the other section neither.
      EXPECT_EQ(db_->GetSection("queue"), R"([{"id":"other"}])");
      EXPECT_EQ(db_->GetSection("history"), "[]");
      EXPECT_EQ(db_->Revision(), moved);

      // Applied to the value the conflict sent, with its revision, the write goes in.
      std::string again = c.body;
      for (std::size_t at; (at = again.find('$')) != std::string::npos;) {
        again.replace(at, 1, std::to_string(moved));
      }
      HttpResponse accepted = Put(again);
      ASSERT_EQ(accepted.status, 200) << accepted.body;
      EXPECT_EQ(db_->GetSection("queue"), "[]");
    }
  }
}

TEST_F(ApiWholeWritesTest, CurrentBaseAndNoBaseWriteAsBefore) {
  ASSERT_TRUE(db_->PutSection("queue", "[1]"));
  Change("queue", R"([{"op":"insert","item":2}])");
  std::uint64_t now = db_->Revision();
  // A base at or after the section's last write is current; sections the base object
  // does not name, and writes with no base at all, are written whatever happened.
  struct Case {
    std::string body;
    const char* queue;
  } cases[] = {
      {R"({"section":"queue","data":[3],"baseRev":)" + std::to_string(now) + "}", "[3]"},
      {R"({"section":"queue","data":[4],"baseRev":)" + std::to_string(now + 5) + "}", "[4]"},
      {R"({"patch":{"queue":[5]},"baseRev":{"history":0}})", "[5]"},
      {R"({"section":"queue","data":[6]})", "[6]"},
      {R"({"section":"queue","data":[7],"baseRev":null})", "[7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse response = Put(c.body);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Parsed(response.body)["state"]["queue"], Parsed(c.queue));
  }
  // A section never written has revision 0: any base is current.
  EXPECT_EQ(Put(R"({"section":"fresh","data":1,"baseRev":0})").status, 200);
}

TEST_F(ApiWholeWritesTest, UnreadableBaseIsRefusedAndWritesNothing) {
  ASSERT_TRUE(db_->PutSection("queue", "[1]"));
  for (const char* body :
       {R"({"section":"queue","data":[],"baseRev":-1})",
        R"({"section":"queue","data":[],"baseRev":"3"})",
        R"({"section":"queue","data":[],"baseRev":1.5})",
        R"({"patch":{"queue":[]},"baseRev":{"queue":true}})", R"({"queue":[],"baseRev":[1]})"}) {
    SCOPED_TRACE(body);
    for (const std::string& text : {std::string(body), " " + std::string(body)}) {
      EXPECT_EQ(Put(text).status, 400);
    }
    EXPECT_EQ(db_->GetSection("queue"), "[1]");
  }
  // In the bare form "baseRev" is the base, never a section.
  ASSERT_EQ(Put(R"({"queue":[2],"baseRev":0})").status, 409);
  EXPECT_EQ(db_->GetSection("baseRev"), "");
}

// A restore replaces the data under the engine: every section counts as written, so a
// whole write based on what was read before it is refused too.
TEST_F(ApiWholeWritesTest, WriteBasedOnDataBeforeARestoreIsRefused) {
  ASSERT_TRUE(db_->PutSection("queue", "[1]"));
  std::uint64_t base = db_->Revision();
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_->DbPath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE app_sections SET v = '[8]' WHERE k = 'queue';", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  HttpResponse response =
      Put(R"({"section":"queue","data":[],"baseRev":)" + std::to_string(base) + "}");
  ASSERT_EQ(response.status, 409) << response.body;
  EXPECT_EQ(Parsed(response.body)["value"], Parsed("[8]"));
}

}  // namespace
}  // namespace quarlo::testing
