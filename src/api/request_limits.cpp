// The body limit of each route that takes a large body; every other route gets the
// default, which holds any settings object, profile or message the interface sends.
#include "api/request_limits.h"

namespace quarlo {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kDefaultBodyLimit = 1 * kMiB;

struct BodyLimit {
  const char* path;
  std::size_t bytes;
};

constexpr BodyLimit kBodyLimits[] = {
    // Decoded piece by piece into the file where the body lies: an album-length
    // recording fits.
    {"/api/media/upload", 256 * kMiB},
    // The whole state of a heavy listener (years of progress, thousands of episodes)
    // is tens of MB; the interface's form is read without building a document.
    {"/api/state/put", 64 * kMiB},
    {"/api/state/change", 8 * kMiB},
    // A backup file sent from the browser, base64-encoded: a large library's data
    // folder.
    {"/api/quarlo/backup/restore", 96 * kMiB},
    {"/api/quarlo/sync/import", 16 * kMiB},
    {"/api/quarlo/customers", 16 * kMiB},
};

}  // namespace

std::size_t RequestBodyLimit(std::string_view path) {
  for (const BodyLimit& limit : kBodyLimits) {
    if (path == limit.path) return limit.bytes;
  }
  return kDefaultBodyLimit;
}

}  // namespace quarlo
