// Keeping devices in step through HandleRequest: per-item changes, the revision
// every state route raises, and the long poll for changes (answering at once,
// waking on a write, its wait limit, its cap, ending when the engine stops), with
// changes from many threads at once, and readers of the state answered while a write
// waits.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "test_api_fixture.h"

namespace quarlo::testing {
namespace {

using namespace std::chrono_literals;

class ApiStateSyncTest : public ApiTest {
 protected:
  HttpResponse PostChange(const std::string& body) { return Call("POST", "/api/state/change", body); }
  Json Poll(const std::string& query) {
    HttpResponse response = Call("GET", "/api/state/changes" + query);
    EXPECT_EQ(response.status, 200) << response.body;
    return Parsed(response.body);
  }
  std::future<Json> PollLater(std::uint64_t since) {
    return std::async(std::launch::async,
                      [this, since] { return Poll("?since=" + std::to_string(since)); });
  }
  // Until `count` polls wait (they start on threads of their own).
  void UntilWaiting(int count) {
    for (int i = 0; i < 2000 && Api().WaitingPolls() < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Api().WaitingPolls(), count);
  }
};

TEST_F(ApiStateSyncTest, ChangeAnswersTheSectionAndItsRevision) {
  std::uint64_t start = db_->Revision();
  HttpResponse insert = PostChange(
      R"({"section":" queue ","ops":[{"op":"insert","item":{"id":"e1","title":"One"}}]})");
  EXPECT_EQ(insert.status, 200);
  EXPECT_EQ(insert.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(insert.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(insert.body, R"({"ok":true,"section":"queue","value":[{"id":"e1","title":"One"}],"rev":)" +
                             std::to_string(start + 1) + "}");

  // A device that applied the change itself asks only for the revision.
  HttpResponse lean = PostChange(
      R"({"section":"progress","reply":"rev","ops":[{"op":"set","key":"e1","value":{"pos":12.5}}]})");
  EXPECT_EQ(lean.body, R"({"ok":true,"section":"progress","rev":)" + std::to_string(start + 2) + "}");
  EXPECT_EQ(Parsed(Call("GET", "/api/state").body)["progress"], Parsed(R"({"e1":{"pos":12.5}})"));
}

TEST_F(ApiStateSyncTest, RefusedChangesAnswer400AndChangeNothing) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"not json", "Could not read saved changes."},
      {"[1]", "Could not read saved changes."},
      {R"({"ops":[]})", "The change names no section."},
      {R"({"section":7,"ops":[]})", "The change names no section."},
      {R"({"section":"ok","ops":[]})", "No section can be named \"ok\"."},
      {R"({"section":"queue"})", "The change has no list of operations (\"ops\")."},
      {R"({"section":"queue","ops":[{"op":"sort"}]})",
       "Operation 1: \"sort\" is not an operation; use \"set\", \"insert\", \"remove\" or \"move\"."},
      {R"({"section":"queue","ops":[{"op":"set","key":"a","value":1}]})",
       "Section \"queue\" is a list: change it with \"insert\", \"remove\" and \"move\"."},
      {R"({"section":"progress","ops":[{"op":"remove","id":"a"}]})",
       "Section \"progress\" is an object: change it with \"set\"."},
  };
  std::string before = db_->StateJson();
  std::uint64_t revision = db_->Revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse response = PostChange(c.body);
    EXPECT_EQ(response.status, 400);
    Json reply = Parsed(response.body);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
  EXPECT_EQ(db_->StateJson(), before);
  EXPECT_EQ(db_->Revision(), revision);
  EXPECT_EQ(Call("GET", "/api/state/change").status, 404);
  EXPECT_EQ(Call("POST", "/api/state/changes").status, 404);
}

TEST_F(ApiStateSyncTest, EveryStateRouteThatWritesShowsInTheChanges) {
  struct Case {
    const char* path;
    const char* body;
    const char* section;
  } cases[] = {
      {"/api/state/put", R"({"section":"queue","data":[1]})", "queue"},
      {"/api/state/put", R"({"patch":{"history":[2]}})", "history"},
      {"/api/state/change", R"({"section":"bookmarks","ops":[{"op":"insert","item":3}]})", "bookmarks"},
      {"/api/settings", R"({"theme":"dark"})", "settings"},
      {"/api/preset", R"({"preset":"study_speed_pod"})", "settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::uint64_t before = db_->Revision();
    ASSERT_EQ(Call("POST", c.path, c.body).status, 200);
    Json changes = Poll("?since=" + std::to_string(before));
    EXPECT_EQ(changes["rev"], before + 1);
    ASSERT_EQ(changes["sections"].size(), 1u);
    EXPECT_EQ(changes["sections"][c.section], Parsed(db_->GetSection(c.section)));
  }
  // Reads raise nothing.
  std::uint64_t revision = db_->Revision();
  Call("GET", "/api/state");
  Call("GET", "/api/podcasts/search?q=x");
  EXPECT_EQ(db_->Revision(), revision);
}

// A body already in normalised form is stored without being read into a document;
// it must come out exactly as the same body written any other way.
TEST_F(ApiStateSyncTest, StateWritesInNormalisedFormStoreTheSameAsAnyOther) {
  const char* bodies[] = {
      R"({"section":" queue ","data":[{"id":1,"t":"caf\u00e9 \"x\"","p":2.5}]})",
      R"({"patch":{" a ":1,"ok":2,"":3,"b":{"c":null}}})",
      R"({"section":"lone"})",
      R"({"section":5,"data":1})",
      R"({"patch":{}})",
      R"({"section":"ok","data":1})",
      R"({"section":"\u006fk","data":1})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    std::string normalised = DumpJson(Parsed(body));
    std::string spaced = " " + std::string(body) + " ";
    std::vector<std::pair<int, std::string>> outcomes;
    for (const std::string& text : {normalised, spaced}) {
      ASSERT_TRUE(db_->ExecSql("DELETE FROM app_sections WHERE k IN "
                               "('queue','a','b','lone','section','data','ok');"));
      HttpResponse response = Call("POST", "/api/state/put", text);
      outcomes.emplace_back(response.status, db_->StateJson());
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
  }
}

TEST_F(ApiStateSyncTest, ChangesAnswerAtOnceWhenThereAreAny) {
  Json all = Poll("");  // no revision: everything
  Json state = Parsed(db_->StateJson());
  state.erase("ok");
  EXPECT_EQ(all["sections"], state);
  EXPECT_EQ(all["rev"], db_->Revision());
  EXPECT_FALSE(all.contains("ops"));

  std::uint64_t since = db_->Revision();
  ASSERT_EQ(PostChange(R"({"section":"progress","ops":[{"op":"set","key":"e","value":1}]})").status,
            200);
  Json ops = Poll("?since=" + std::to_string(since) + "&ops=1");
  EXPECT_EQ(DumpJson(ops["ops"]["progress"][0]["ops"]), R"([{"op":"set","key":"e","value":1}])");
  EXPECT_EQ(DumpJson(ops["sections"]), "{}");

  for (const char* query : {"?since=abc", "?since=-1", "?since=1.5"}) {
    HttpResponse bad = Call("GET", std::string("/api/state/changes") + query);
    EXPECT_EQ(bad.status, 400) << query;
    EXPECT_EQ(bad.body, R"({"ok":false,"error":"Could not read which changes to send."})");
  }
}

TEST_F(ApiStateSyncTest, AWaitingPollWakesOnAWriteAndEndsAtItsLimit) {
  Api().SetChangesWaitLimit(60s);
  // A write the poll already has, published late (here by the next request), does not
  // answer it early with nothing.
  ASSERT_TRUE(db_->PutSection("history", "[]"));
  std::uint64_t since = db_->Revision();
  std::future<Json> poll = PollLater(since);
  UntilWaiting(1);
  Call("GET", "/api/state");
  EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(PostChange(R"({"section":"queue","ops":[{"op":"insert","item":{"id":"x"}}]})").status,
            200);
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  Json woken = poll.get();
  EXPECT_EQ(woken["rev"], since + 1);
  EXPECT_EQ(DumpJson(woken["sections"]), R"({"queue":[{"id":"x"}]})");

  // Nothing written: the poll answers empty at its limit.
  Api().SetChangesWaitLimit(200ms);
  Json quiet = Poll("?since=" + std::to_string(since + 1));
  EXPECT_EQ(DumpJson(quiet), R"({"ok":true,"rev":)" + std::to_string(since + 1) + R"(,"sections":{}})");
  EXPECT_EQ(Api().WaitingPolls(), 0);
}

// Waiting polls hold connection threads: only so many wait, and all of them end at
// once when the engine stops (the server waits for every handler).
TEST_F(ApiStateSyncTest, WaitingPollsAreCappedAndEndWhenTheEngineStops) {
  Api().SetChangesWaitLimit(60s);
  std::uint64_t since = db_->Revision();
  std::vector<std::future<Json>> polls;
  for (int i = 0; i < TPodcastApiThread::kMaxWaitingPolls; ++i) polls.push_back(PollLater(since));
  UntilWaiting(TPodcastApiThread::kMaxWaitingPolls);

  std::future<Json> extra = PollLater(since);
  ASSERT_EQ(extra.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(DumpJson(extra.get()["sections"]), "{}");
  EXPECT_EQ(polls.front().wait_for(0s), std::future_status::timeout);

  Api().StopServer();
  for (auto& poll : polls) {
    ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(DumpJson(poll.get()["sections"]), "{}");
  }
  EXPECT_EQ(Api().WaitingPolls(), 0);
  // After the stop nothing waits at all.
  std::future<Json> late = PollLater(since);
  EXPECT_EQ(late.wait_for(20s), std::future_status::ready);
}

// Devices changing the same sections at once: every change is kept, each has its
// own revision, and every waiting device hears of them.
TEST_F(ApiStateSyncTest, ConcurrentChangesAreAllKept) {
  Api().SetChangesWaitLimit(60s);
  // A progress map large enough for its changes to go to the change log.
  Json progress = Json::object();
  for (int i = 0; i < 2000; ++i) progress["old-episode-" + std::to_string(i)] = {{"pos", i}};
  ASSERT_TRUE(db_->PutSectionValue("progress", progress));
  std::uint64_t start = db_->Revision();
  std::future<Json> poll = PollLater(start);

  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> revisions(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "d" + std::to_string(t) + "-" + std::to_string(i);
        std::string body = (i % 2 == 0)
            ? R"({"section":"queue","reply":"rev","ops":[{"op":"insert","item":{"id":")" + id + R"("}}]})"
            : R"({"section":"progress","reply":"rev","ops":[{"op":"set","key":")" + id +
                  R"(","value":{"pos":1}}]})";
        HttpResponse response = PostChange(body);
        if (response.status == 200) revisions[t].push_back(Parsed(response.body)["rev"]);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> distinct;
  for (const auto& list : revisions) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(db_->Revision(), start + kThreads * kEach);
  Json state = Parsed(Call("GET", "/api/state").body);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = "d" + std::to_string(t) + "-" + std::to_string(i);
      if (i % 2 == 0) {
        bool found = false;
        for (const Json& item : state["queue"]) found = found || item["id"] == id;
        EXPECT_TRUE(found) << id;
      } else {
        EXPECT_TRUE(state["progress"].contains(id)) << id;
      }
    }
  }
  EXPECT_EQ(state["progress"].size(), 2000u + kThreads * (kEach / 2));
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  EXPECT_GT(poll.get()["rev"].get<std::uint64_t>(), start);
}

TEST_F(ApiStateSyncTest, RevisionsNeverGoBackAcrossRestarts) {
  ASSERT_EQ(PostChange(R"({"section":"queue","ops":[{"op":"insert","item":{"id":"a"}}]})").status,
            200);
  std::uint64_t before = db_->Revision();
  api_.reset();
  db_.reset();
  db_ = std::make_unique<TPodcastDB>((root_ / "data" / "quarlo_podcasts.sqlite3").string(),
                                     (root_ / "ui" / "podcasts_seed.json").string());
  EXPECT_GE(Poll("?since=0")["rev"].get<std::uint64_t>(), before);
  HttpResponse next =
      PostChange(R"({"section":"queue","ops":[{"op":"insert","item":{"id":"b"}}]})");
  EXPECT_GT(Parsed(next.body)["rev"].get<std::uint64_t>(), before);
  Json changes = Poll("?since=" + std::to_string(before));
  EXPECT_EQ(DumpJson(changes["sections"]["queue"]), R"([{"id":"a"},{"id":"b"}])");
}

// A write waiting for the database (another connection holds its write lock) holds
// the API lock all the while; readers of the state are answered meanwhile and see the
// data as before the write, and the write shows once it is done.
TEST_F(ApiStateSyncTest, ReadersAreAnsweredWhileAWriteWaits) {
  ASSERT_EQ(Call("GET", "/api/state").status, 200);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_->DbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto put = std::async(std::launch::async, [this] {
    return Call("POST", "/api/state/put", R"({"section":"queue","data":[1]})");
  });
  std::this_thread::sleep_for(100ms);  // the put is waiting, holding the lock
  HttpResponse read = Call("GET", "/api/state");
  bool putStillWaiting = put.wait_for(0ms) == std::future_status::timeout;
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(putStillWaiting);  // the read did not wait for it
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(Parsed(read.body)["queue"], Json::array());
  EXPECT_EQ(put.get().status, 200);
  EXPECT_EQ(Parsed(Call("GET", "/api/state").body)["queue"], Parsed("[1]"));
}

// Devices loading everything while another changes a large section item by item: each
// answer holds exactly the changes up to the revision it names, none after it, so the
// changes the device then polls for are neither missing nor applied twice.
TEST_F(ApiStateSyncTest, LoadsBesideChangesHoldExactlyTheirRevision) {
  std::string big = "{";
  for (int i = 0; i < 1000; ++i) {
    big += (i ? ",\"" : "\"") + std::string("old") + std::to_string(i) +
           "\":{\"title\":\"an episode with a long enough title\"}";
  }
  ASSERT_TRUE(db_->PutSection("progress", big + "}"));
  Call("GET", "/api/state");  // the published document is known from here on
  constexpr int kChanges = 300;
  std::vector<std::uint64_t> revisionOf(kChanges, 0);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kChanges; ++i) {
      HttpResponse reply = PostChange(R"({"section":"progress","reply":"rev","ops":[{"op":"set","key":"new)" +
                                      std::to_string(i) + R"(","value":1}]})");
      revisionOf[i] = Parsed(reply.body)["rev"].get<std::uint64_t>();
    }
    writing = false;
  });
  struct Load {
    std::uint64_t revision;
    std::set<int> keys;
  };
  std::vector<std::vector<Load>> loads(2);
  std::vector<std::thread> readers;
  for (auto& mine : loads) {
    readers.emplace_back([&, list = &mine] {
      while (writing || list->empty()) {
        Json reply = Parsed(Call("GET", "/api/state/changes?since=0").body);
        Load load{reply["rev"].get<std::uint64_t>(), {}};
        for (const auto& [key, value] : reply["sections"]["progress"].items()) {
          if (key.rfind("new", 0) == 0) load.keys.insert(std::stoi(key.substr(3)));
        }
        list->push_back(std::move(load));
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  for (const auto& list : loads) {
    for (const Load& load : list) {
      std::set<int> expected;
      for (int i = 0; i < kChanges; ++i) {
        if (revisionOf[i] <= load.revision) expected.insert(i);
      }
      ASSERT_EQ(load.keys, expected) << "at revision " << load.revision;
    }
  }
  EXPECT_EQ(Parsed(Call("GET", "/api/state").body), Parsed(db_->StateJson()));
}

}  // namespace
}  // namespace quarlo::testing
