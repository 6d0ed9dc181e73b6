// How large a request body each route may receive. The server reads a body whole
// before any handler sees it, and a JSON route then builds a document many times
// the size of its text, so each route gets room for what it stores and no more.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarlo {

// The most a body may hold for a request to that path (as received, without the
// query), whatever its method.
std::size_t RequestBodyLimit(std::string_view path);

// A state write larger than this must come in the form JSON.stringify writes (read
// member by member where it lies); any other form builds a whole document.
constexpr std::size_t kStateDocumentLimit = 8 * 1024 * 1024;

}  // namespace quarlo
