// One offline download as the engine keeps it: what it was asked for (fixed once
// listed) and where it stands (guarded by the manager's downloadsLock_). Shared by the
// download worker, the list file and the routes that follow and stop downloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "media/media.h"

namespace quarlo {

struct TSharedMediaManager::DownloadJob {
  // Fixed once listed.
  std::string id;
  std::string fileName;  // the finished file's name in MediaDir
  std::string partName;  // the partial file's name in MediaDir: fileName + ".<hex>.tmp"
  std::string url;
  std::string title;
  std::string startedAt;
  std::string chaptersUrl;    // "" when none; kept beside the finished file
  std::string transcriptUrl;  // likewise
  std::string entry;          // the caller's record (JSON text), handed back when it ends
  bool callerOnLoopback = false;
  std::uint64_t expectedBytes = 0;

  // Where it stands (guarded by downloadsLock_).
  std::string state;  // "queued", "downloading", "resuming", "waiting", "failed", "done"
  std::string error;  // why it failed
  std::string etag;   // the validators the partial file's bytes came with
  std::string lastModified;
  std::uint64_t totalBytes = 0;  // the whole file's length once the host told it
  std::uint64_t sizeBytes = 0;   // the finished file's size
  std::int64_t spentMs = 0;      // transfer time used so far, over every run
  int failures = 0;              // tries in a row that brought no byte
  int waiters = 0;               // requests waiting for its end
  bool ranged = false;           // the running transfer continues the partial file
  bool gotBytes = false;         // some try received audio
  bool toolMissing = false;      // the last try could not start the download tool
  bool ended = false;            // done, failed or cancelled: no worker runs for it
  std::atomic<bool> cancelled{false};
};

// How one transfer of a download ended.
struct TSharedMediaManager::AttemptEnd {
  enum class Kind { kComplete, kRetry, kStartOver, kFailed, kStopped } kind = Kind::kFailed;
  std::string reason;       // kFailed: why, in the listener's words
  bool progressed = false;  // kRetry: the partial file grew
};

// The files of one transfer beside the partial file ("<name>.<hex>.tmp"): the body of a
// continuation before it joins the partial file, and the host's reply head.
inline std::string PiecePathOf(const std::string& partPath) {
  return partPath.substr(0, partPath.size() - 4) + ".piece.tmp";
}
inline std::string HeadPathOf(const std::string& partPath) {
  return partPath.substr(0, partPath.size() - 4) + ".head.tmp";
}

}  // namespace quarlo
