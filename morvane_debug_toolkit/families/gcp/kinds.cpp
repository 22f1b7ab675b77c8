#include "core/framework/family_kinds.h"

#include "families/gcp/gke_source_manager.h"
#include "families/gcp/gcm_source_manager.h"
#include "families/gcp/big_query_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> gcp_kinds() {
  return {
      {Source::GKE, make_manager<GkeSourceManager>, {}},
      {Source::GCM, make_manager<GcmSourceManager>, {}},
      {Source::BIG_QUERY, make_manager<BigQuerySourceManager>, {}},
  };
}

}  // namespace morvane::toolkit::families
