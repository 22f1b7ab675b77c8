#include "core/framework/source_metadata_extractor.h"

#include "core/registry/built_families.h"

namespace morvane::toolkit {

namespace {

// The kinds in the order of registration, those whose family is not built
// among them; a built kind missing here registers after them.
constexpr Source kExtractorOrder[] = {
    Source::DATADOG, Source::DATADOG_OAUTH, Source::CLOUDWATCH, Source::NEW_RELIC, Source::GRAFANA, Source::GKE,
    Source::KUBERNETES, Source::CLICKHOUSE, Source::EKS, Source::AZURE, Source::ELASTIC_SEARCH, Source::OPEN_SEARCH,
    Source::GITHUB, Source::JIRA_CLOUD, Source::ARGOCD, Source::BASH, Source::JENKINS, Source::POSTHOG,
    Source::SIGNOZ, Source::MONGODB, Source::POSTGRES, Source::SQL_DATABASE_CONNECTION, Source::GCM,
    Source::VICTORIA_LOGS, Source::SENTRY, Source::CORALOGIX,
};

}  // namespace

const SourceMetadataExtractorFacade& source_metadata_extractor_facade() {
  static const SourceMetadataExtractorFacade facade = [] {
    SourceMetadataExtractorFacade built;
    for (const FamilyKind* kind : built_family_kinds_in(kExtractorOrder)) {
      if (kind->make_extractor) built.register_extractor(kind->source, kind->make_extractor);
    }
    return built;
  }();
  return facade;
}

}  // namespace morvane::toolkit
