// The record of backups and restores running now, which the status reply shows with
// their phase and bytes. `lock_` guards the list; it is held only to copy or change an
// entry, never across work.
#include <mutex>

#include "common/timefmt.h"
#include "suite/backup/backup.h"

namespace quarlo::backup {

Activity::Scope::Scope(Activity& activity, std::string_view operation) : activity_(activity) {
  std::lock_guard<std::mutex> hold(activity_.lock_);
  id_ = activity_.nextId_++;
  Entry& entry = activity_.running_[id_];
  entry.operation = operation;
  entry.phase = "starting";
  entry.startedAt = FormatNow("yyyy-mm-dd hh:nn:ss");
}

Activity::Scope::~Scope() {
  std::lock_guard<std::mutex> hold(activity_.lock_);
  activity_.running_.erase(id_);
}

void Activity::Scope::Phase(std::string_view phase, std::uint64_t bytesTotal) {
  std::lock_guard<std::mutex> hold(activity_.lock_);
  Entry& entry = activity_.running_[id_];
  entry.phase = phase;
  entry.bytesDone = 0;
  entry.bytesTotal = bytesTotal;
}

void Activity::Scope::Progress(std::uint64_t bytesDone) {
  std::lock_guard<std::mutex> hold(activity_.lock_);
  activity_.running_[id_].bytesDone = bytesDone;
}

Json Activity::View() const {
  std::lock_guard<std::mutex> hold(lock_);
  Json list = Json::array();
  for (const auto& [id, entry] : running_) {
    Json item = Json::object();
    item["operation"] = entry.operation;
    item["phase"] = entry.phase;
    item["bytesDone"] = entry.bytesDone;
    item["bytesTotal"] = entry.bytesTotal;
    item["startedAt"] = entry.startedAt;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace quarlo::backup
