// Keeping devices in step: POST /api/state/change (per-item changes, under apiLock_)
// and GET /api/state/changes, the long poll each open page keeps (a device asking
// for everything is answered without apiLock_). A waiting poll holds no store lock: it waits on changesWritten_, which is notified after every
// write that moved the store's revision and when the engine stops. changesMutex_ is
// taken after apiLock_, never before it.
#include "api/state_sync.h"

#include <mutex>

#include "api/api.h"
#include "common/json.h"
#include "common/text.h"
#include "store/store.h"

namespace quarlo {
namespace {

// A waiting poll looks this often whether its device went away.
constexpr std::chrono::milliseconds kClientCheckEvery{1000};

}  // namespace

// {"section":S,"ops":[...]} answers {"ok":true,"section":S,"value":V,"rev":N}; with
// "reply":"rev" the value is left out (a device that applied the change itself
// needs only the revision, and a progress map can be megabytes).
void PostStateChange(TPodcastDB& db, const HttpRequest& request, HttpResponse& response) {
  Json body;
  if (!ParseBodyObject(request.body, body)) {
    SendJson(R"({"ok":false,"error":"Could not read saved changes."})", 400, response);
    return;
  }
  static const Json kNone;
  auto ops = body.find("ops");
  bool wantValue = JsonStr(body, "reply") != "rev";
  std::string section = JsonStr(body, "section");
  TPodcastDB::ChangeResult result =
      db.ChangeSection(section, ops != body.end() ? *ops : kNone, wantValue);
  switch (result.outcome) {
    case TPodcastDB::ChangeResult::Outcome::kRefused:
      SendJsonError(result.message, 400, response);
      return;
    case TPodcastDB::ChangeResult::Outcome::kFailed:
      SendJson(R"({"ok":false,"error":"Could not save changes right now."})", 500, response);
      return;
    case TPodcastDB::ChangeResult::Outcome::kChanged:
      break;
  }
  std::string reply = R"({"ok":true,"section":)" + DumpJson(Json(Trim(section)));
  if (wantValue) {
    reply.reserve(reply.size() + result.valueText.size() + 32);
    reply += ",\"value\":";
    reply += result.valueText;
  }
  // Per-item changes a newer value on another device outlived: left as they were.
  if (!result.ignored.empty()) reply += ",\"ignored\":" + DumpJson(Json(result.ignored));
  reply += ",\"rev\":" + std::to_string(result.revision) + "}";
  SendJson("", 200, response);
  response.body = std::move(reply);
}

void TPodcastApiThread::PublishRevision(std::uint64_t revision) {
  {
    std::lock_guard<std::mutex> lock(changesMutex_);
    if (revision <= publishedRevision_) return;
    publishedRevision_ = revision;
  }
  changesWritten_.notify_all();
}

void TPodcastApiThread::StateChanges(const HttpRequest& request, HttpResponse& response) {
  std::uint64_t since = 0;
  std::string sinceText = Trim(QueryParam(request.query, "since"));
  if (!sinceText.empty()) {
    std::optional<std::int64_t> value = ParseInt64(sinceText);
    if (!value || *value < 0) {
      SendJson(R"({"ok":false,"error":"Could not read which changes to send."})", 400, response);
      return;
    }
    since = static_cast<std::uint64_t>(*value);
  }
  bool opsWanted = Trim(QueryParam(request.query, "ops")) == "1";
  auto deadline = std::chrono::steady_clock::now() + changesWaitLimit_;

  // A device loading everything (a page opening) is answered from the published
  // section texts, beside the writers.
  if (since == 0) {
    FollowOtherWritesIfFree();
    std::string reply;
    bool published = db_.PublishedChangesJson(opsWanted, reply);
    if (!published) {
      // At start and after a restore the texts are published once from the table.
      std::uint64_t revision = 0;
      {
        std::lock_guard<std::mutex> lock(apiLock_);
        db_.StateJson();
        revision = db_.Revision();
      }
      PublishRevision(revision);
      published = db_.PublishedChangesJson(opsWanted, reply);
    }
    if (published) {
      SendJson("", 200, response);
      response.body = std::move(reply);
      return;
    }
  }

  auto answer = [&] {
    std::string reply;
    std::uint64_t revision;
    {
      std::lock_guard<std::mutex> lock(apiLock_);
      bool any = false;
      reply = db_.ChangesJson(since, opsWanted, any);
      revision = db_.Revision();
    }
    PublishRevision(revision);  // following a restore may have moved it
    SendJson("", 200, response);
    response.body = std::move(reply);
  };

  // Nothing after `since` is stored yet, so a publication above it is a new write. (A
  // write already stored may still publish after this check, but never above `since`.)
  {
    std::unique_lock<std::mutex> api(apiLock_);
    bool any = false;
    std::string reply = db_.ChangesJson(since, opsWanted, any);
    std::uint64_t revision = db_.Revision();
    since = std::min(since, revision);  // a device ahead of the store got everything
    bool wait = false;
    {
      std::lock_guard<std::mutex> lock(changesMutex_);
      wait = !any && !changesStopping_ && waitingPolls_ < kMaxWaitingPolls;
      if (wait) ++waitingPolls_;
    }
    if (!wait) {
      api.unlock();
      PublishRevision(revision);
      SendJson("", 200, response);
      response.body = std::move(reply);
      return;
    }
  }

  {
    std::unique_lock<std::mutex> lock(changesMutex_);
    while (true) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto until = std::min(deadline, now + kClientCheckEvery);
      if (changesWritten_.wait_until(lock, until, [&] {
            return publishedRevision_ > since || changesStopping_;
          })) {
        break;
      }
      lock.unlock();
      bool gone = request.ClientGone();
      lock.lock();
      if (gone) break;
    }
    --waitingPolls_;
  }
  answer();
}

}  // namespace quarlo
