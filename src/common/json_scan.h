// Reading the members of a JSON object without building a document, for bodies too
// large to copy: the text is checked exactly as the JSON reader checks it (syntax,
// UTF-8, nesting, numbers), and each top-level member is handed over as its name and
// the raw text of its value, a view into the original text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quarlo {

// Calls `member` for each top-level member of the object in `text`, in order, with
// the member's name (unescaped) and the raw text of its value (for a string: with its
// quotes and escapes). False when the text is not a JSON object that the JSON reader
// would accept; members seen before the fault may have been handed over already.
bool ScanJsonObject(std::string_view text,
                    const std::function<void(const std::string& name, std::string_view raw)>& member);

// Walks the raw text of a JSON string value (quotes included, as ScanJsonObject hands
// it over), giving its unescaped bytes piece by piece to `piece`; false when `raw` is
// not a string. Escapes of characters beyond ASCII are given as UTF-8.
bool UnescapeJsonString(std::string_view raw, const std::function<void(std::string_view)>& piece);

}  // namespace quarlo
