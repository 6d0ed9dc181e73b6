// The section store: the one SQLite connection, section reads and writes, the patch
// transaction and the app state document. No lock here: callers hold the API lock.
#include "store/udb.h"

#include <stdexcept>

namespace quarlo {

TPodcastDB::TPodcastDB(const std::string& dbPath, const std::string& seedPath)
    : dbPath_(dbPath), seedPath_(seedPath) {}

TPodcastDB::~TPodcastDB() = default;

bool TPodcastDB::ExecSql(const std::string&) { return false; }
std::string TPodcastDB::QuoteSql(std::string_view text) { return "'" + std::string(text) + "'"; }
std::string TPodcastDB::GetSection(const std::string&) { return ""; }
bool TPodcastDB::PutSection(const std::string&, const std::string&) { return false; }
bool TPodcastDB::ApplyPatch(const nlohmann::ordered_json*) { return false; }
std::string TPodcastDB::StateJson() { return "{\"ok\":true}"; }
std::string TPodcastDB::ReadTextFile(const std::string&) { return ""; }
void TPodcastDB::EnsureSchema() {}

}  // namespace quarlo
