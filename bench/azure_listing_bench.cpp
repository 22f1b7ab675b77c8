// Time of an Azure resource listing of 5,000 items (the walk's bound) over 50
// pages on loopback: the token once, then each page and its nextLink checked
// and followed, against the fake vendor (tests/fakes/fake_vendor.mjs) at the
// Resource Manager's fixed host over TLS. Reaching the fixed host takes the
// HTTP client's test hooks, which development builds and the benchmarks'
// build (make bench) have.
//
//   azure_listing_bench [listings] [pages] [items per page]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/azure/azure_rest_client.h"
#include "core/utils/toolkit_log.h"
#include "stats.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::Json;
namespace toolkit = morvane::toolkit;

const std::string kPath = "/subscriptions/sub-1/resources";

Json routes(int pages, int per_page) {
  Json routes = Json::object();
  routes["POST /tenant-1/oauth2/v2.0/token"] = {{"json", {{"access_token", "bench-token"}, {"expires_in", 3600}}}};
  for (int page = 1; page <= pages; ++page) {
    Json items = Json::array();
    for (int i = 0; i < per_page; ++i) {
      const std::string n = std::to_string((page - 1) * per_page + i);
      items.push_back({{"id", "/subscriptions/sub-1/resourceGroups/rg-" + std::to_string(page) +
                                  "/providers/Microsoft.Compute/virtualMachines/vm-" + n},
                       {"name", "vm-" + n},
                       {"type", "Microsoft.Compute/virtualMachines"},
                       {"location", "westeurope"},
                       {"tags", {{"team", "sre"}, {"env", "prod"}}}});
    }
    Json body = {{"value", items}};
    if (page < pages) {
      body["nextLink"] = "https://management.azure.com" + kPath + "?api-version=2021-04-01&page=" +
                         std::to_string(page + 1);
    }
    const std::string route = page == 1 ? "GET " + kPath : "GET " + kPath + "?page=" + std::to_string(page);
    routes[route] = {{"json", body}};
  }
  return routes;
}

}  // namespace

int main(int argc, char** argv) {
  if (!morvane::http::test_hooks_enabled()) {
    std::printf("azure_listing_bench: skipped, it needs a development build's test hooks\n");
    return 0;
  }
  const int listings = argc > 1 ? std::atoi(argv[1]) : 10;
  const int pages = std::max(1, argc > 2 ? std::atoi(argv[2]) : 50);
  const int per_page = std::max(1, argc > 3 ? std::atoi(argv[3]) : 100);

  morvane::testing::TestCa ca({"login.microsoftonline.com", "management.azure.com"});
  morvane::testing::TempDir dir("morvane-azure-bench");
  morvane::testing::FixedHostVendor azure(ca, std::vector<std::string>{"login.microsoftonline.com", "management.azure.com"},
                                          dir.path(), routes(pages, per_page));
  toolkit::set_toolkit_log_sink([](morvane::LogLevel, std::string_view) {});

  toolkit::AzureRESTClient client("sub-1", "tenant-1", "app-1", "bench-secret");
  std::vector<double> micros;
  for (int index = 0; index <= listings; ++index) {
    const auto start = Clock::now();
    const auto items = client.list_resources();
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (items.size() != static_cast<size_t>(pages * per_page)) {
      std::printf("listing failed: %zu items\n", items.size());
      return 1;
    }
    // The first listing also signs in and warms the connection.
    if (index > 0) micros.push_back(elapsed);
  }
  const std::string label = "azure resource listing (" + std::to_string(pages * per_page) + " items over " +
                            std::to_string(pages) + " pages)";
  print_latency(label.c_str(), micros);
  return 0;
}
