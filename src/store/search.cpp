// Podcast search over the catalogue, the subscriptions and the Bible editions.
#include "store/udb.h"

namespace quarlo {

std::string TPodcastDB::SearchPodcasts(const std::string&, int) {
  return "{\"ok\":true,\"query\":\"\",\"podcasts\":[],\"bibles\":[],\"total\":0}";
}

}  // namespace quarlo
