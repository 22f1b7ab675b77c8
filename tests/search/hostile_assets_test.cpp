// Assets no vendor should send but some do: megabytes in one description,
// a name of a million characters, details of megabytes, bytes that are not
// UTF-8. Each is still indexed and found, and a search that returns it stays
// small.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/search/assets_db.h"
#include "tests/support/temp_dir.h"
#include "worker/search/display_bounds.h"
#include "worker/search/index_search.h"
#include "worker/search/index_store.h"
#include "worker/search/indexer.h"

namespace hostile_assets_test {
namespace {

using namespace morvane::worker::search;
using morvane::testing::asset_row;
using morvane::testing::AssetRow;
using morvane::testing::TempDir;
using morvane::worker::OrderedJson;

OrderedJson search(IndexStore& store, const std::string& query) {
  SearchRequest request;
  request.query = query;
  return search_resources(store, request);
}

const OrderedJson* hit(const OrderedJson& result, const std::string& doc_id) {
  for (const auto& found : result["results"]) {
    if (found["doc_id"] == doc_id) return &found;
  }
  return nullptr;
}

// Every text of a value, at any depth, is at most `most` bytes long.
bool texts_at_most(const OrderedJson& value, std::size_t most) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() <= most;
  if (!value.is_structured()) return true;
  for (const auto& item : value) {
    if (!texts_at_most(item, most)) return false;
  }
  return true;
}

TEST(HostileAssets, OversizedAssetsAreFoundAndGiveBoundedResults) {
  TempDir dir("morvane-hostile");
  std::string description = "Checkout latency by region. ";
  while (description.size() < 2 * 1024 * 1024) description += "Lorem ipsum dolor sit amet, p99 résumé ";
  std::string long_name = "Checkout gateway ";
  long_name.append(1'000'000, 'q');
  OrderedJson labels = OrderedJson::object();
  for (int i = 0; i < 5'000; ++i) labels["label-" + std::to_string(i)] = std::string(200, 'v');
  OrderedJson details = {{"name", "checkout archive"}, {"blob", std::string(2 * 1024 * 1024, 'b')}};

  morvane::testing::write_asset_rows(
      dir.path() / "assets.db",
      {asset_row(28, 302, "huge", {{"dashboard", {{"uid", "huge"}, {"title", "Checkout overview"}, {"description", description}}}}),
       asset_row(12, 101, "5", {{"id", 5}, {"name", long_name}, {"query", "avg:checkout.latency{*} > 1"}}),
       asset_row(47, 6003, "prod/checkout", {{"metadata", {{"name", "checkout"}, {"namespace", "prod"}, {"labels", labels}}}}),
       asset_row(36, 9999, "blob", details)});
  IndexStore store(dir.path() / "search_index");
  const OrderedJson stats = index_connector_assets(store, dir.path() / "assets.db", std::nullopt, true);
  ASSERT_EQ(stats["indexed"], 4) << stats.dump();

  const OrderedJson result = search(store, "checkout");
  ASSERT_FALSE(result.contains("error")) << result["error"];
  for (const char* id : {"dashboard_grafana_huge", "monitor_datadog_5", "infra_kubernetes_deployment_prod_checkout",
                         "asset_github_9999_blob"}) {
    EXPECT_NE(hit(result, id), nullptr) << id;
  }
  // A few kilobytes per text and per details, whatever the asset held.
  EXPECT_LT(result.dump().size(), 4u * (kMaxShownJsonBytes + 4 * kMaxShownTextBytes));
  EXPECT_TRUE(texts_at_most(result, kMaxShownTextBytes));
  const OrderedJson& dashboard = *hit(result, "dashboard_grafana_huge");
  const std::string shown = dashboard["description"];
  EXPECT_TRUE(shown.starts_with("Checkout latency by region."));
  EXPECT_TRUE(shown.ends_with(kCutMarker));
  EXPECT_TRUE(hit(result, "monitor_datadog_5")->at("name").get<std::string>().ends_with(kCutMarker));
  // Details keep their shape, shortened.
  const OrderedJson& metadata = hit(result, "infra_kubernetes_deployment_prod_checkout")->at("infra_component")["metadata"];
  EXPECT_EQ(metadata["namespace"], "prod");
  EXPECT_TRUE(metadata["labels"].is_object());

  // The text past what is shown is still searched, up to its own bound.
  EXPECT_NE(hit(search(store, "résumé"), "dashboard_grafana_huge"), nullptr);
}

// An index written before stored details were bounded: what a search
// returns of them is bounded all the same.
TEST(HostileAssets, DetailsOfAnEarlierIndexAreBoundedWhenShown) {
  TempDir dir("morvane-hostile");
  IndexStore store(dir.path() / "search_index");
  const OrderedJson huge = {{"component_type", "vm"}, {"disks", OrderedJson::array()}, {"note", std::string(2'000'000, 'n')}};
  ASSERT_TRUE(store.index_documents({{{"doc_id", "vm"}, {"name", "bastion host"}, {"doc_type", "infra_component"},
                                      {"metadata_json", huge.dump()}, {"tags", OrderedJson(std::vector<std::string>(50'000, "t")).dump()}}}));
  const OrderedJson result = search(store, "bastion");
  ASSERT_EQ(result["total"], 1) << result.dump().substr(0, 500);
  EXPECT_LT(result.dump().size(), 2 * kMaxShownJsonBytes + 2 * kMaxShownTextBytes);
  EXPECT_EQ(result["results"][0]["infra_component"]["metadata"]["component_type"], "vm");
}

// One byte that is not UTF-8 in stored metadata used to make the whole of
// it unreadable, so the asset was found by its uid only.
TEST(HostileAssets, AnAssetWithBytesThatAreNotUtf8IsFoundByItsName) {
  TempDir dir("morvane-hostile");
  AssetRow monitor{12, 101, "77",
                   "{\"id\": 77, \"name\": \"Kafka consumer lag \xff spike\", \"query\": \"avg:kafka.lag{topic:orders\xc3} > 9\"}"};
  AssetRow deployment{47, 6003, "prod/ledger\xfe", R"({"metadata": {"name": "ledger", "namespace": "prod"}})"};
  morvane::testing::write_asset_rows(dir.path() / "assets.db", {monitor, deployment});
  IndexStore store(dir.path() / "search_index");
  const OrderedJson stats = index_connector_assets(store, dir.path() / "assets.db", std::nullopt, true);
  ASSERT_EQ(stats["indexed"], 2) << stats.dump();

  const OrderedJson kafka = search(store, "kafka consumer");
  const OrderedJson* found = hit(kafka, "monitor_datadog_77");
  ASSERT_NE(found, nullptr) << kafka.dump();
  EXPECT_EQ((*found)["name"], "Kafka consumer lag \xEF\xBF\xBD spike");
  EXPECT_NE(hit(search(store, "orders"), "monitor_datadog_77"), nullptr);
  EXPECT_NE(hit(search(store, "ledger"), "infra_kubernetes_deployment_prod_ledger"), nullptr);
}

}  // namespace
}  // namespace hostile_assets_test
