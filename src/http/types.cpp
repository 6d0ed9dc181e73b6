// Header lookups on the plain request and response values; names compare
// case-insensitively, as HTTP field names do.
#include "http/types.h"

namespace quarlo {
namespace {

// Only the ASCII letters A to Z are folded, so bytes above 0x7F must match exactly and the result
// never depends on the C locale.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Scans in insertion order and returns the first match, so when a name appears twice the later
// value is never found; null when absent.
const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

// An absent header and one present with an empty value both give "", and only HasHeader tells them
// apart.
std::string HttpRequest::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value ? *value : std::string();
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

// Only the first entry of that name is replaced, and it keeps its own spelling of the name; with
// no match the pair is appended.
void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : headers) {
    if (SameName(key, name)) {
      existing.assign(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string HttpResponse::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value ? *value : std::string();
}

}  // namespace quarlo
