// Default sections written at every start and the catalogue artwork repair.
#include "store/udb.h"

namespace quarlo {

void TPodcastDB::EnsureDefaults() {}
std::string TPodcastDB::DefaultSettingsJson() { return "{}"; }
void TPodcastDB::BackfillCatalogArtwork() {}

}  // namespace quarlo
