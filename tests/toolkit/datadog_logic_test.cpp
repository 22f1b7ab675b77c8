// The Datadog family's APM templates and query building, alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/integrations/source_managers/datadog/apm_queries.h"

namespace morvane::toolkit::datadog {
namespace {

TEST(DatadogApmTemplates, TwentyFourOperationsWithTheirGroups) {
  const auto& templates = apm_query_templates();
  EXPECT_EQ(templates.size(), 24u);
  EXPECT_EQ(templates.at("trace.django.request").size(), 3u);
  EXPECT_EQ(templates.at("trace.bullmq.publish").size(), 2u);
  EXPECT_EQ(templates.at("trace.django.request").at(2),
            (std::vector<std::string>{"p95:trace.django.request{{env:{env},service:{service}}}",
                                      "p99:trace.django.request{{env:{env},service:{service}}}"}));
}

TEST(DatadogApmTemplates, OperationKeys) {
  struct Case {
    const char* metric;
    const char* key;
  };
  for (const auto& [metric, key] : std::vector<Case>{
           {"trace.flask.request.hits", "trace.flask.request"},
           {"trace.flask.request.errors", "trace.flask.request"},
           {"trace.celery.beat.tick.duration", "trace.celery.beat.tick"},
           {"trace.http.server.request.apdex", "trace.http.server.request"},
           {"trace.redis.command", "trace.redis.command"},
           {"trace.custom.thing.latency_bucket", "trace.custom.thing"},
           {"custom.metric", "custom"},
           {"single", ""},
       }) {
    EXPECT_EQ(operation_key(metric), key) << metric;
  }
}

TEST(DatadogApmTemplates, EachOperationOnceWithServiceAndEnvFilled) {
  const auto groups = build_queries(
      {"trace.flask.request.hits", "trace.flask.request.errors", "trace.unknown.op.hits", "trace.bullmq.create.hits"},
      "checkout", "staging");
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0], (std::vector<std::string>{"sum:trace.flask.request.hits{env:staging,service:checkout}.as_count()"}));
  EXPECT_EQ(groups[1][0], "sum:trace.flask.request.errors{env:staging,service:checkout}.as_count()");
  EXPECT_EQ(groups[2].size(), 2u);
  EXPECT_EQ(groups[3][0], "sum:trace.bullmq.create.hits{env:staging,service:checkout}.as_count()");
  EXPECT_EQ(groups[4][1], "p99:trace.bullmq.create{env:staging,service:checkout}");
  EXPECT_TRUE(build_queries({"nothing"}).empty());
}

}  // namespace
}  // namespace morvane::toolkit::datadog
