// Stored audio files: stream redirect, byte-range file replies, listing, deleting
// (with the timed text kept beside a download) and uploads. No shared state; every
// writer goes through a temporary file of its own and a rename, so two writers of one
// name never mix their bytes (downloads: download_jobs.cpp).
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "http/http.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_scan.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::int64_t kLargestPartial = 2097152;
constexpr const char* kFilePrefix = "/api/media/file/";

// A "Range" header as asked, before it meets the file size.
struct RangeRequest {
  enum class Kind { kWhole, kFrom, kSuffix } kind = Kind::kWhole;
  std::int64_t start = 0;
  std::optional<std::int64_t> end;  // kFrom: none = to the end of the file
  std::int64_t suffix = 0;          // kSuffix: the last `suffix` bytes
};

// The first range of a "bytes=" header; none when the header asks for no range.
std::optional<RangeRequest> ParseRange(std::string_view header) {
  std::string text = Trim(header);
  if (!StartsWith(LowerAscii(text), "bytes=")) return std::nullopt;
  std::string spec = Trim(std::string_view(text).substr(6));
  if (std::size_t comma = spec.find(','); comma != std::string::npos) spec.resize(comma);
  RangeRequest range;
  std::size_t dash = spec.find('-');
  if (dash == std::string::npos) return range;
  std::string a = Trim(std::string_view(spec).substr(0, dash));
  std::string b = Trim(std::string_view(spec).substr(dash + 1));
  if (!a.empty()) {
    range.kind = RangeRequest::Kind::kFrom;
    range.start = ParseInt64(a).value_or(0);
    if (!b.empty()) range.end = ParseInt64(b);
  } else if (!b.empty()) {
    range.kind = RangeRequest::Kind::kSuffix;
    range.suffix = ParseInt64(b).value_or(0);
  }
  return range;
}

struct ByteSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;  // inclusive
};

// The bytes to send for a non-empty file, capped to one partial response; none when
// the range cannot be satisfied.
std::optional<ByteSpan> ResolveRange(const RangeRequest& range, std::int64_t size) {
  ByteSpan span{0, size - 1};
  if (range.kind == RangeRequest::Kind::kFrom) {
    span.start = range.start;
    if (range.end) span.end = *range.end;
  } else if (range.kind == RangeRequest::Kind::kSuffix) {
    span.start = range.suffix <= 0 ? size : std::max<std::int64_t>(0, size - range.suffix);
  }
  if (span.start < 0) span.start = 0;
  if (span.end >= size) span.end = size - 1;
  if (span.end < span.start) return std::nullopt;
  if (span.end - span.start + 1 > kLargestPartial) span.end = span.start + kLargestPartial - 1;
  return span;
}

void SendSegmentError(HttpResponse& response) {
  response.headers.clear();
  SendJson(R"({"ok":false,"error":"Could not read requested audio segment."})", 500, response);
}

std::string LocalUrl(const std::string& fileName) { return kFilePrefix + fileName; }

// One byte range of an open file, streamed from disk like a whole file, so a partial
// reply never holds its bytes in memory.
class FileWindow final : public platform::ReadOnlyFile {
 public:
  FileWindow(std::shared_ptr<platform::ReadOnlyFile> file, std::uint64_t start, std::uint64_t count)
      : file_(std::move(file)), start_(start), count_(count) {}
  std::uint64_t Size() const override { return count_; }
  std::int64_t Read(char* buffer, std::size_t count) override {
    const std::uint64_t left = count_ - position_;
    if (left == 0) return 0;
    std::int64_t got =
        file_->Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, left)));
    if (got > 0) position_ += static_cast<std::uint64_t>(got);
    return got;
  }
  bool Seek(std::uint64_t offset) override {
    if (offset > count_ || !file_->Seek(start_ + offset)) return false;
    position_ = offset;
    return true;
  }

 private:
  std::shared_ptr<platform::ReadOnlyFile> file_;
  std::uint64_t start_;
  std::uint64_t count_;
  std::uint64_t position_ = 0;
};

}  // namespace

void TSharedMediaManager::ServeMediaFile(const std::string& path, const HttpRequest& request,
                                         HttpResponse& response) const {
  if (!platform::FileExists(path)) {
    SendJson(R"({"ok":false,"error":"Audio file not found."})", 404, response);
    return;
  }
  std::shared_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(path);
  if (!file) {
    SendSegmentError(response);
    return;
  }
  const std::int64_t size = static_cast<std::int64_t>(file->Size());
  const std::string contentType = AudioContentType(path);

  std::optional<RangeRequest> range = size > 0 ? ParseRange(request.Header("Range")) : std::nullopt;
  if (range) {
    std::optional<ByteSpan> span = ResolveRange(*range, size);
    if (!span) {
      response.status = 416;
      response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      response.body.clear();
      response.bodyFile.reset();
      return;
    }
    const std::uint64_t count = static_cast<std::uint64_t>(span->end - span->start + 1);
    auto window = std::make_shared<FileWindow>(std::move(file),
                                               static_cast<std::uint64_t>(span->start), count);
    if (!window->Seek(0)) {
      SendSegmentError(response);
      return;
    }
    response.status = 206;
    response.contentType = contentType;
    response.SetHeader("Accept-Ranges", "bytes");
    response.SetHeader("Content-Range", "bytes " + std::to_string(span->start) + "-" +
                                            std::to_string(span->end) + "/" + std::to_string(size));
    response.SetHeader("Cache-Control", "no-cache");
    response.SetHeader("Connection", "close");
    response.body.clear();
    response.bodyFile = std::move(window);
    return;
  }

  // The whole file goes out streamed from disk, never loaded into memory.
  response.status = 200;
  response.contentType = contentType;
  response.SetHeader("Accept-Ranges", "bytes");
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Connection", "close");
  response.body.clear();
  response.bodyFile = std::move(file);
}

void TSharedMediaManager::HandleStreamRedirect(const HttpRequest& request, HttpResponse& response) {
  const std::string url = Trim(QueryParam(request.query, "url"));
  if (!IsHttpUrl(url)) {
    SendJson(R"({"ok":false,"error":"Invalid audio address."})", 400, response);
    return;
  }
  response.status = 302;
  response.SetHeader("Location", url);
  response.SetHeader("Connection", "close");
  response.body.clear();
}

void TSharedMediaManager::HandleFileGet(const HttpRequest& request, HttpResponse& response) {
  std::string name = UrlDecode(std::string_view(request.path).substr(16));
  ServeMediaFile(mediaDir_ + SafeMediaFileName(name, ".mp3"), request, response);
}

void TSharedMediaManager::HandleListFiles(HttpResponse& response) {
  Json files = Json::array();
  std::uint64_t totalBytes = 0;
  for (const platform::FolderEntry& entry : platform::ListFolder(mediaDir_)) {
    if (entry.isFolder || StartsWith(entry.name, ".")) continue;
    if (entry.name.size() >= 4 && LowerAscii(entry.name.substr(entry.name.size() - 4)) == ".tmp") {
      continue;
    }
    Json record = Json::object();
    record["fileName"] = entry.name;
    record["sizeBytes"] = entry.size;
    record["modifiedAt"] =
        FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::ToLocal(entry.modifiedTime));
    record["localUrl"] = LocalUrl(entry.name);
    files.push_back(std::move(record));
    totalBytes += entry.size;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["files"] = std::move(files);
  reply["totalBytes"] = totalBytes;
  SendJson(DumpJson(reply), 200, response);
}

void TSharedMediaManager::HandleDeleteFile(const std::string& name, HttpResponse& response) {
  const std::string path = mediaDir_ + SafeMediaFileName(name, ".mp3");
  if (platform::FileExists(path)) platform::RemoveFile(path);
  RemoveDownloadText(SafeMediaFileName(name, ".mp3"));
  SendJson(R"({"ok":true})", 200, response);
}

void TSharedMediaManager::HandleUpload(const HttpRequest& request, HttpResponse& response) {
  auto noData = [&] {
    SendJson(R"({"ok":false,"error":"No audio file data was received."})", 400, response);
  };
  // The body is read member by member where it lies: the encoded data is never copied
  // out of it, only decoded piece by piece into the file, so an upload of hundreds of MB
  // costs little more than its request. Like every media body, one that is not a JSON
  // object reads as {}; a repeated member counts as its last occurrence.
  std::string_view encoded;  // the raw JSON string, quotes included
  std::string fileName = "imported_track.mp3";
  bool readable = ScanJsonObject(request.body, [&](const std::string& name, std::string_view raw) {
    if (name == "dataBase64") encoded = raw.front() == '"' ? raw : std::string_view();
    if (name == "fileName") {
      Json value;
      fileName = ParseJson(raw, value) && value.is_string() ? value.get<std::string>()
                                                            : "imported_track.mp3";
    }
  });
  if (!readable) return noData();
  const std::string name = SafeMediaFileName(fileName, ".mp3");

  // Written beside the target and renamed in, so a download finishing at the same
  // moment replaces it whole or is replaced whole, and a failed or empty upload leaves
  // the file that was there alone.
  AtomicFileWriter writer(mediaDir_ + name);
  LenientBase64Decoder decoder;
  constexpr std::size_t kPiece = 256 * 1024;
  std::string bytes;
  bytes.reserve(kPiece);
  UnescapeJsonString(encoded, [&](std::string_view text) {
    for (std::size_t at = 0; at < text.size() && writer.Ok(); at += kPiece) {
      bytes.clear();
      decoder.Feed(text.substr(at, kPiece), bytes);
      writer.Append(bytes);
    }
  });
  bytes.clear();
  decoder.Finish(bytes);
  writer.Append(bytes);
  // A missing member, blanks only, or text that decodes to nothing: no upload.
  if (writer.Ok() && writer.Size() == 0) return noData();
  if (!writer.Commit()) throw std::runtime_error("Could not save the imported audio file.");

  Json reply = Json::object();
  reply["ok"] = true;
  reply["fileName"] = name;
  reply["sizeBytes"] = writer.Size();
  reply["localUrl"] = LocalUrl(name);
  SendJson(DumpJson(reply), 200, response);
}

}  // namespace quarlo
