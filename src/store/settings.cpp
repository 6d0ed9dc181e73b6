// Settings merge and the listening presets.
#include "store/udb.h"

namespace quarlo {

bool TPodcastDB::MergeSettings(const nlohmann::ordered_json*) { return false; }
bool TPodcastDB::ApplyPreset(const std::string&) { return false; }

}  // namespace quarlo
