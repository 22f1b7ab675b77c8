// A rebuild killed on its way (the worker ended by kill -9, the machine
// stopped) leaves its unfinished index, and perhaps the index it had set
// aside, beside the index. The next use removes them, and the last whole
// index answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/search/assets_db.h"
#include "tests/support/temp_dir.h"
#include "worker/search/index_search.h"
#include "worker/search/index_store.h"

#ifndef MORVANE_RUN_TOOL
#error "MORVANE_RUN_TOOL must name the tool runner"
#endif

namespace rebuild_recovery_test {
namespace {

namespace fs = std::filesystem;
using namespace morvane::worker::search;
using morvane::testing::asset_row;
using morvane::testing::AssetRow;
using morvane::testing::TempDir;
using morvane::worker::OrderedJson;

// Names in the data directory that a rebuild leaves only when it is killed.
std::vector<std::string> leftovers(const fs::path& data_dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("search_index.tmp-") || name.starts_with("search_index.old-")) found.push_back(name);
  }
  return found;
}

std::vector<AssetRow> deployments(const std::string& name, int count) {
  std::vector<AssetRow> rows;
  for (int i = 0; i < count; ++i) {
    const std::string ns = "ns" + std::to_string(i);
    rows.push_back(asset_row(47, 6003, ns + "/" + name, {{"metadata", {{"name", name}, {"namespace", ns}}}}));
  }
  return rows;
}

void replace_assets(const fs::path& data_dir, const std::vector<AssetRow>& rows) {
  fs::remove(data_dir / "assets.db");
  morvane::testing::write_asset_rows(data_dir / "assets.db", rows);
}

pid_t start_rebuild(const fs::path& data_dir) {
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  morvane::SpawnOptions options;
  options.argv = {MORVANE_RUN_TOOL, "search.index_connector_assets", R"({"clear_existing": true})"};
  options.env = {{"MORVANE_DATA_DIR", data_dir.string()}};
  options.stdout_fd = quiet;
  options.stderr_fd = quiet;
  auto pid = morvane::spawn_process(options);
  ::close(quiet);
  if (!pid) throw std::runtime_error(pid.error());
  return *pid;
}

std::vector<std::string> names_found(IndexStore& store, const std::string& query) {
  SearchRequest request;
  request.query = query;
  request.limit = 100;
  const OrderedJson result = search_resources(store, request);
  std::vector<std::string> names;
  for (const auto& hit : result["results"]) names.push_back(hit["name"]);
  return names;
}

TEST(RebuildRecovery, AKilledRebuildLeavesNothingAndTheOldIndexAnswers) {
  TempDir data("morvane-killed-rebuild");
  replace_assets(data.path(), deployments("alpha", 3));
  const pid_t first = start_rebuild(data.path());
  ASSERT_EQ(morvane::wait_process(first).value(), 0);

  // A rebuild of many assets, stopped once its unfinished index is there
  // and killed while it still is: before its index replaced the old one.
  // One that got past that point before it stopped is let finish, and the
  // next round rebuilds the old set and tries again with more assets.
  bool killed = false;
  for (int round = 0, count = 5'000; round < 6 && !killed; ++round, count *= 2) {
    replace_assets(data.path(), deployments("beta", count));
    const pid_t child = start_rebuild(data.path());
    bool ended = false;
    while (leftovers(data.path()).empty()) {
      if (::waitpid(child, nullptr, WNOHANG) == child) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
      ::kill(child, SIGSTOP);
      if (!leftovers(data.path()).empty()) {
        ::kill(child, SIGKILL);
        killed = true;
      } else {
        ::kill(child, SIGCONT);
      }
      (void)morvane::wait_process(child);
    }
    if (!killed) {
      replace_assets(data.path(), deployments("alpha", 3));
      ASSERT_EQ(morvane::wait_process(start_rebuild(data.path())).value(), 0);
    }
  }
  ASSERT_TRUE(killed) << "no rebuild could be caught on its way";
  ASSERT_FALSE(leftovers(data.path()).empty());

  IndexStore next(data.path() / "search_index");
  EXPECT_EQ(names_found(next, "alpha").size(), 3u);
  EXPECT_TRUE(names_found(next, "beta").empty());
  EXPECT_TRUE(leftovers(data.path()).empty()) << ::testing::PrintToString(leftovers(data.path()));
}

// The states a kill can leave, made by hand: an unfinished index beside the
// index, and one killed between setting the index aside and renaming the
// new one in (no index, the old one set aside).
TEST(RebuildRecovery, TheNextUseRemovesLeftoversAndRestoresASetAsideIndex) {
  for (const bool index_missing : {false, true}) {
    TempDir data("morvane-leftovers");
    const fs::path index = data.path() / "search_index";
    {
      IndexStore writer(index);
      ASSERT_TRUE(writer.rebuild({{{"doc_id", "a"}, {"name", "alpha"}}}, OrderedJson::object()));
    }
    if (index_missing) fs::rename(index, data.path() / "search_index.old-4242-0");
    fs::create_directories(data.path() / "search_index.tmp-4242-1");
    std::ofstream(data.path() / "search_index.tmp-4242-1" / "_0.fdt") << "half written";
    fs::create_directories(data.path() / "search_index.old-4141-0");

    IndexStore next(index);
    EXPECT_EQ(names_found(next, "alpha"), std::vector<std::string>{"alpha"}) << index_missing;
    EXPECT_TRUE(leftovers(data.path()).empty()) << index_missing;
  }
}

}  // namespace
}  // namespace rebuild_recovery_test
