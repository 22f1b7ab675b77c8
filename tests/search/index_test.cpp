// The asset index on a temporary directory: fuzzy matching, fields, the
// metadata file and statistics, the query text, and searches that stay
// whole while rebuilds replace the index.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8.h"
#include "worker/search/index_search.h"
#include "worker/search/index_store.h"
#include "worker/search/indexer.h"

namespace index_test {
namespace {

namespace fs = std::filesystem;
using namespace morvane::worker::search;
using morvane::worker::OrderedJson;

// TempDir gives each test its own empty directory under the system temporary directory and deletes
// it, with all it holds, when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "morvane-search-XXXXXX").string();
    // mkdtemp writes the six X characters of the buffer over in place with a unique suffix and
    // returns that same buffer, so it needs the writable pattern.data() and not a copy.
    path_ = mkdtemp(pattern.data());
  }
  // remove_all also takes whatever the index store wrote below the directory, such as the
  // search_index directory and its lock file.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  // Set once by the constructor; every path a test builds is below it.
  fs::path path_;
};

// The document is built with doc_id first, then the fields in the given order; a field name given
// twice stays as two entries, which ARebuildKeepsEachDocumentsOwnValues relies on for its two
// "name" values.
EngineDocument doc(std::string id, std::initializer_list<std::pair<std::string, std::string>> fields) {
  EngineDocument document = {{"doc_id", std::move(id)}};
  for (const auto& field : fields) document.push_back(field);
  return document;
}

// Collects the doc_id of each hit into a set, so the tests compare which documents were found and
// ignore their rank and any repeat.
std::set<std::string> ids(const OrderedJson& result) {
  std::set<std::string> found;
  for (const auto& hit : result["results"]) found.insert(hit["doc_id"].get<std::string>());
  return found;
}

// Only the query text and the doc_type filter are set; every other member of the request keeps its
// default.
OrderedJson search(IndexStore& store, std::string query, std::vector<std::string> doc_types = {}) {
  SearchRequest request;
  request.query = std::move(query);
  request.doc_types = std::move(doc_types);
  return search_resources(store, request);
}

// Each test of the fixture starts from a fresh index of five documents. dir is declared before
// store so the directory exists when the store is built, and the store is destroyed before the
// directory is removed.
class IndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The five documents give each case below something to hit: a doc_type of "dashboard" beside a
    // name "dashboards", a two-letter name, accented text and a dotted query; a failed write stops
    // the test here.
    ASSERT_TRUE(store.index_documents({
        doc("redis", {{"name", "Redis cache"}, {"doc_type", "dashboard"}, {"platform", "grafana"}}),
        doc("cpu", {{"name", "CPU"}, {"queries", "avg(system.cpu.user{host:web})"}, {"doc_type", "panel"}}),
        doc("db", {{"name", "db primary"}, {"doc_type", "infra_component"}, {"category", "infrastructure"}}),
        doc("zurich", {{"name", "Zürich edge"}, {"description", "Région Genève"}, {"doc_type", "service"}}),
        doc("dashboards", {{"name", "dashboards"}, {"doc_type", "asset"}, {"tags", "[\"t\"]"}}),
    }));
  }
  TempDir dir;
  IndexStore store{dir.path() / "search_index"};
};

TEST_F(IndexFixture, FuzzyTermsMatchOneEditAway) {
  // Each pair is a query and the exact set of doc_ids it must return. "rdeis" swaps two adjacent
  // letters of "redis", which is two edits, so it finds nothing.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"redis", {"redis"}},
      {"radis", {"redis"}},           // substitution
      {"rdeis", {}},                  // a transposition is two edits
      {"rediss", {"redis"}},          // insertion
      {"db", {"db"}},                 // short terms are exact
      {"Zürich", {"zurich"}},         // non-ASCII, upper case
      {"zurich", {"zurich"}},         // ü to u is one substitution of a letter, not of bytes
      {"genève", {"zurich"}},         // description is a default field
      {"system.cpu.user", {"cpu"}},   // split into its words
      {"system.cpu.usr", {"cpu"}},
      {"dashboard", {"dashboards"}},  // a name one letter longer; doc_type is not searched by terms
  };
  // The query is streamed into the failure message so a failing case names itself.
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(ids(search(store, query)), expected) << query;
  }
}

// A word with more near terms than one expansion takes keeps the nearest by
// length, then in the index's term order: shorter words first.
TEST(IndexStore, FuzzyExpansionTakesTheFirstNearTermsByLengthAndOrder) {
  // A store of its own, because the fixture's five documents would add hits to the count this test
  // checks.
  TempDir dir;
  IndexStore store(dir.path() / "search_index");
  const std::string word = "mnop";
  // Ordered by (length, text), so deletions (length 3) come first, then substitutions (length 4),
  // then insertions (length 5), each group in byte order; deleting at 0 gives "nop", which sorts
  // among the first.
  std::set<std::pair<std::size_t, std::string>> near;
  for (std::size_t at = 0; at <= word.size(); ++at) {
    // One deletion per position: four words of three letters.
    if (at < word.size()) near.emplace(word.size() - 1, std::string(word).erase(at, 1));
    for (char c = 'a'; c <= 'z'; ++c) {
      // 25 substitutions per position, skipping the letter already there so the word itself is not
      // counted as near.
      if (at < word.size() && c != word[at]) near.emplace(word.size(), std::string(word).replace(at, 1, 1, c));
      // Insertions run over all five gaps; duplicates such as "mmnop", made by inserting 'm' at 0
      // or at 1, collapse in the set.
      near.emplace(word.size() + 1, std::string(word).insert(at, 1, c));
    }
  }
  std::vector<EngineDocument> documents = {doc(word, {{"name", word}})};
  // Each near word is its own document, named and identified by its text, so a hit's doc_id says
  // which term the expansion kept.
  for (const auto& [length, text] : near) documents.push_back(doc(text, {{"name", text}}));
  ASSERT_TRUE(store.index_documents(documents));

  // The exact word counts toward kMaxFuzzyExpansion, so the loop adds only kMaxFuzzyExpansion
  // minus one near terms, taken in the set's order.
  std::set<std::string> expected = {word};
  for (const auto& [length, text] : near) {
    if (expected.size() == kMaxFuzzyExpansion) break;
    expected.insert(text);
  }
  SearchRequest request;
  request.query = word;
  // Raised so that the page size does not cut the hit set before the expansion does.
  request.limit = 100;
  EXPECT_EQ(ids(search_resources(store, request)), expected);
}

// doc_type is matched only as a whole value: the filter "dashboard" finds the "redis" document,
// the filter "dashboards" finds nothing because no document has that doc_type, and the text
// "dashboards" finds the document with that name.
TEST_F(IndexFixture, RawFieldsMatchWholeValuesOnly) {
  EXPECT_EQ(ids(search(store, "", {"dashboard"})), (std::set<std::string>{"redis"}));
  EXPECT_EQ(ids(search(store, "", {"dashboards"})), (std::set<std::string>{}));
  EXPECT_EQ(ids(search(store, "dashboards", {})), (std::set<std::string>{"dashboards"}));
}

// Each default field gets a document whose doc_id is the field's name and whose only text is
// "word" plus that name, so a search for "wordqueries" must find the document "queries" and
// nothing else.
TEST(IndexStore, EveryDefaultFieldIsSearched) {
  TempDir dir;
  IndexStore store(dir.path() / "search_index");
  std::vector<EngineDocument> documents;
  for (const auto* field : {"name", "description", "dashboard_name", "panel_title", "service_name", "families",
                            "queries", "alternate_names"}) {
    documents.push_back(doc(field, {{field, std::string("word") + field}}));
  }
  // Stored-only fields are returned but never searched.
  documents.push_back(doc("stored", {{"metadata_json", "{\"wordname\": 1}"}, {"tags", "[\"wordname\"]"}}));
  ASSERT_TRUE(store.index_documents(documents));
  for (const auto* field : {"name", "description", "dashboard_name", "panel_title", "service_name", "families",
                            "queries", "alternate_names"}) {
    EXPECT_EQ(ids(search(store, std::string("word") + field)), (std::set<std::string>{field})) << field;
  }
}

// Results give back stored values in their own shape: tags written as JSON text come back as an
// array.
TEST_F(IndexFixture, ResultsCarryStoredValues) {
  const OrderedJson result = search(store, "dashboards");
  ASSERT_EQ(result["results"].size(), 1u);
  EXPECT_EQ(result["results"][0]["tags"], OrderedJson::array({"t"}));
  const OrderedJson zurich = search(store, "Zürich")["results"][0];
  EXPECT_EQ(zurich["name"], "Zürich edge");
  // The "zurich" document was written with no service fields, yet its result still carries
  // service.upstream_services, as an empty array.
  EXPECT_EQ(zurich["service"]["upstream_services"], OrderedJson::array());
}

// A second write with an existing doc_id replaces the document: one hit, with the new name, and
// the metadata count stays at the fixture's five instead of reaching six.
TEST_F(IndexFixture, WritingAgainReplacesByDocId) {
  ASSERT_TRUE(store.index_documents({doc("redis", {{"name", "Redis sessions"}, {"doc_type", "dashboard"}})}));
  const OrderedJson result = search(store, "redis");
  ASSERT_EQ(result["total"], 1);
  EXPECT_EQ(result["results"][0]["name"], "Redis sessions");
  EXPECT_EQ(store.read_metadata()["document_count"], 5);
}

TEST(QueryText, BuildsTermsAndFilters) {
  // The request's aggregate order is query, doc_types, platforms, then a category (written as
  // category:"..." in the text), then the limit.
  struct Case {
    SearchRequest request;
    std::string expected;
  };
  // Words of three or more characters get ~1 and shorter ones stay exact ("db" but "redis~1");
  // words are ORed in parentheses, each filter list is ORed in its own parentheses, and the groups
  // are ANDed. No query, or only blanks, gives "*". Quotes and backslashes in filter values are
  // escaped with a backslash.
  const std::vector<Case> cases = {
      {{"redis cpu", {"dashboard", "panel"}, {"grafana"}, std::nullopt, 20},
       "(redis~1 OR cpu~1) AND (doc_type:\"dashboard\" OR doc_type:\"panel\") AND (platform:\"grafana\")"},
      {{std::nullopt, {}, {}, std::nullopt, 20}, "*"},
      {{" \t ", {}, {}, std::nullopt, 20}, "*"},
      {{"db  redis", {}, {}, "infra", 20}, "(db OR redis~1) AND category:\"infra\""},
      {{std::nullopt, {"a\"b\\"}, {}, std::nullopt, 20}, "(doc_type:\"a\\\"b\\\\\")"},
  };
  for (const auto& [request, expected] : cases) {
    auto text = build_query_text(request);
    ASSERT_TRUE(text) << expected;
    EXPECT_EQ(*text, expected);
  }
  SearchRequest many;
  // Sixty-six spaces with an "x" at every even position give 33 one-letter words, which is over
  // the bound on words.
  many.query = std::string(33 * 2, ' ');
  for (int i = 0; i < 33; ++i) many.query->replace(i * 2, 1, "x");
  EXPECT_FALSE(build_query_text(many));
  // 1,001 characters is one over the length bound.
  many.query = std::string(1001, 'x');
  EXPECT_FALSE(build_query_text(many));

  // The length counts characters: 1,000 CJK characters (3,000 bytes) pass.
  std::string cjk;
  // A space at every 40th position (i = 39, 79, … 999) splits the text into 25 words of 39
  // characters: 975 three-byte characters and 25 spaces, about 2,950 bytes, so it passes only
  // because the bound counts characters and not bytes.
  for (int i = 0; i < 1000; ++i) cjk += i % 40 == 39 ? " " : "\u65e5";
  many.query = cjk;
  EXPECT_TRUE(build_query_text(many));
  // One more character makes 1,001, and the error names the bound.
  many.query = cjk + "\u65e5";
  EXPECT_EQ(build_query_text(many).error(), "Query is too long (at most 1000 characters)");

  // "*" alone is no query; text with no word in it is refused.
  many.query = " * ";
  // The blanks are trimmed and a lone "*" is read as "match all".
  EXPECT_EQ(*build_query_text(many), "*");
  // Punctuation, wildcards, operators, a fuzzy or boost mark with a number, and a lone backslash
  // each leave no word, so each is refused with the same message prefix.
  for (const char* wordless : {"?!", "*?", "-- ++", "~2 ^3", "\\"}) {
    many.query = wordless;
    auto text = build_query_text(many);
    ASSERT_FALSE(text) << wordless;
    EXPECT_TRUE(text.error().starts_with("Query has no word to search for")) << text.error();
  }

  // A filter over the engine's bound names the bound, not the values.
  SearchRequest filtered;
  // 1,025 values are one over the bound; the message gives their count and the bound rather than
  // the long names.
  for (int i = 0; i <= 1024; ++i) filtered.platforms.push_back("platform-with-a-long-name-" + std::to_string(i));
  EXPECT_EQ(build_query_text(filtered).error(), "Too many platforms to filter by: 1025 (at most 1024)");
  // At exactly 1,024 platforms the text is built.
  filtered.platforms.pop_back();
  EXPECT_TRUE(build_query_text(filtered));
}

TEST_F(IndexFixture, AnyQueryGivesResultsOrAnError) {
  std::string long_query;
  // 500 words ("word0 " to "word499 "), far over the bound on words, so this one must come back as
  // an error.
  for (int i = 0; i < 500; ++i) long_query += "word" + std::to_string(i) + " ";
  // Syntax the engine would reject if passed straight through (an unbalanced quote or parenthesis,
  // a field with no value, a bare operator, an open range) must still give a result object; where
  // it is an error, it reports no hits.
  for (const std::string& query : std::vector<std::string>{"", "a:b", "\"unbalanced", "(x", "*", "redis~2", "[a TO", "\\", "AND", "?x", "name:", long_query}) {
    const OrderedJson result = search(store, query);
    ASSERT_TRUE(result.contains("results")) << query;
    if (result.contains("error")) {
      EXPECT_EQ(result["total"], 0) << query;
    }
  }
  // "*" and an empty query both match all five documents of the fixture.
  EXPECT_EQ(search(store, "*")["total"], 5);
  EXPECT_EQ(search(store, "")["total"], 5);
  EXPECT_TRUE(search(store, long_query).contains("error"));
}

// Whatever characters a word holds, the search runs: a sweep of every plane
// of Unicode, each character alone and inside a word, and a NUL.
TEST_F(IndexFixture, EveryCharacterOfEveryPlaneParses) {
  std::vector<std::string> failed;
  // Stepping by 509 samples about 2,190 code points across all seventeen planes. The sweep starts
  // at 1 because NUL is checked on its own at the end.
  for (std::uint32_t code_point = 1; code_point <= 0x10FFFF; code_point += 509) {
    // Surrogate code points cannot be written in UTF-8, so they are skipped.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    std::string alone;
    morvane::append_utf8(alone, code_point);
    // Each character is tried alone and inside a word ("red…is"), where the word around it must
    // keep the query from being wordless.
    for (const std::string& query : {alone, "red" + alone + "is"}) {
      const OrderedJson result = search(store, query);
      // A character that is no word, alone, is refused as such.
      const bool refused_as_wordless =
          query == alone && result.value("error", "").starts_with("Query has no word to search for");
      // Only the first ten failures are kept, so the failure message stays readable.
      if (result.contains("error") && !refused_as_wordless && failed.size() < 10) {
        failed.push_back(fmt::format("U+{:04X} in \"{}\": {}", code_point, query, result["error"].get<std::string>()));
      }
    }
  }
  EXPECT_TRUE(failed.empty()) << fmt::format("{}", fmt::join(failed, "\n"));
  // The length argument keeps the NUL inside the string; it splits the text into "redis" and
  // "cpu", and both are found.
  EXPECT_EQ(ids(search(store, std::string("redis\0cpu", 9))), (std::set<std::string>{"redis", "cpu"}));
}

// With no query, the limit alone decides how many hits come back.
TEST_F(IndexFixture, LimitAndFilterRecheck) {
  SearchRequest request;
  request.limit = 5;
  OrderedJson result = search_resources(store, request);
  // The index holds exactly five documents, so a page of five is full and limited reads true.
  EXPECT_EQ(result["total"], 5);
  EXPECT_EQ(result["limited"], true);
  request.limit = 0;  // taken as 1
  // A limit of 0 returns one hit, which shows total counts the hits returned on the page.
  EXPECT_EQ(search_resources(store, request)["total"], 1);
}

// Filters narrow the hits of every segment of the index (each write is one),
// follow the documents of a later commit, and stay right past the number of
// filter sets a searcher keeps.
TEST(IndexStore, FiltersNarrowEverySegmentAndFollowLaterCommits) {
  TempDir dir;
  IndexStore store(dir.path() / "search_index");
  // Three writes, one per doc_type, each with a "latency" and an "errors" document.
  for (const auto* type : {"panel", "dashboard", "monitor"}) {
    ASSERT_TRUE(store.index_documents({doc(std::string(type) + "-a", {{"name", "latency"}, {"doc_type", type}}),
                                       doc(std::string(type) + "-b", {{"name", "errors"}, {"doc_type", type}})}));
  }
  SearchRequest request;
  // "latncy" is one deletion away from "latency", so the fuzzy term and the doc_type filter must
  // both apply in every segment.
  request.query = "latncy";
  request.doc_types = {"panel", "monitor"};
  EXPECT_EQ(ids(search_resources(store, request)), (std::set<std::string>{"panel-a", "monitor-a"}));
  // With no query the filter alone selects: both documents of each kept type.
  request.query = std::nullopt;
  EXPECT_EQ(ids(search_resources(store, request)),
            (std::set<std::string>{"panel-a", "panel-b", "monitor-a", "monitor-b"}));

  // A document committed after the first searches must show up under the same filter.
  ASSERT_TRUE(store.index_documents({doc("panel-c", {{"name", "latency"}, {"doc_type", "panel"}})}));
  request.query = "latency";
  EXPECT_EQ(ids(search_resources(store, request)), (std::set<std::string>{"panel-a", "panel-c", "monitor-a"}));

  std::vector<EngineDocument> many;
  // Seventy documents, each with a doc_type of its own and the same name, so only the filter tells
  // them apart.
  for (int i = 0; i < 70; ++i) many.push_back(doc("t" + std::to_string(i), {{"name", "word"}, {"doc_type", "t" + std::to_string(i)}}));
  ASSERT_TRUE(store.index_documents(many));
  // Two rounds, so that on the second round each filter is asked for again after sixty-nine
  // others, and must still give only its own document.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 70; ++i) {
      EXPECT_EQ(ids(search(store, "word", {"t" + std::to_string(i)})), (std::set<std::string>{"t" + std::to_string(i)}));
    }
  }
}

// A rebuild writes each document with its own values only: a field one
// document leaves out is not filled from the one before, and a field named
// twice keeps both values.
TEST(IndexStore, ARebuildKeepsEachDocumentsOwnValues) {
  TempDir dir;
  IndexStore store(dir.path() / "search_index");
  // "third" names "name" twice; the empty object is the metadata passed to the rebuild.
  ASSERT_TRUE(store.rebuild({doc("first", {{"name", "alpha"}, {"description", "primary"}, {"doc_type", "service"}}),
                             doc("second", {{"name", "beta"}, {"doc_type", "asset"}}),
                             doc("third", {{"name", "gamma"}, {"name", "delta"}})},
                            OrderedJson::object()));
  const OrderedJson beta = search(store, "beta");
  ASSERT_EQ(beta["total"], 1);
  // "second" has no description, so it reads as empty and not "primary" from the document before
  // it.
  EXPECT_EQ(beta["results"][0]["description"], "");
  EXPECT_EQ(beta["results"][0]["doc_type"], "asset");
  EXPECT_EQ(ids(search(store, "primary")), (std::set<std::string>{"first"}));
  EXPECT_EQ(ids(search(store, "gamma delta")), (std::set<std::string>{"third"}));
  // "delta" alone finds "third", so the second value of the repeated field is indexed and not
  // dropped.
  EXPECT_EQ(ids(search(store, "delta")), (std::set<std::string>{"third"}));
}

TEST(IndexStore, StatisticsMetadataAndClearing) {
  TempDir dir;
  IndexStore store(dir.path() / "search_index");
  // Before anything is written: no index, no documents and no schema version.
  OrderedJson stats = store.stats();
  EXPECT_EQ(stats["exists"], false);
  EXPECT_EQ(stats["total_documents"], 0);
  EXPECT_EQ(stats["schema_version"], nullptr);
  EXPECT_EQ(search(store, "x")["error"], "Index not found. Run indexing first.");
  // Clearing a missing index succeeds and reports false, since there was nothing to remove.
  EXPECT_EQ(store.clear_index().value(), false);

  ASSERT_TRUE(store.index_documents({doc("a", {{"name", "alpha"}}), doc("b", {{"name", "beta"}})}));
  // total_documents 0 in the metadata falls back to the engine's count.
  stats = store.stats();
  EXPECT_EQ(stats["exists"], true);
  EXPECT_EQ(stats["total_documents"], 2);
  EXPECT_EQ(stats["schema_version"], "1.0");
  EXPECT_GT(stats["size_bytes"].get<long long>(), 0);
  // Values given here win over the engine's count in stats.
  store.update_metadata({{"total_documents", 7}, {"by_platform", {{"grafana", 7}}}});
  EXPECT_EQ(store.stats()["total_documents"], 7);
  EXPECT_EQ(store.stats()["by_platform"], (OrderedJson{{"grafana", 7}}));

  // An unreadable metadata file reads as {}.
  std::ofstream(dir.path() / "search_index" / kMetadataFileName) << "{not json";
  EXPECT_EQ(store.read_metadata(), OrderedJson::object());
  // With the metadata unreadable, the total falls back to the engine's count of 2.
  EXPECT_EQ(store.stats()["total_documents"], 2);

  // true reports that an index was removed, along with its whole directory.
  EXPECT_EQ(store.clear_index().value(), true);
  EXPECT_FALSE(fs::exists(dir.path() / "search_index"));
  EXPECT_EQ(search(store, "alpha")["error"], "Index not found. Run indexing first.");
}

// An index directory whose segments.gen holds garbage cannot be opened.
TEST(IndexStore, AFailingOpenKeepsTheDirectory) {
  TempDir dir;
  const fs::path index = dir.path() / "search_index";
  fs::create_directories(index);
  std::ofstream(index / "segments.gen") << "garbage";
  IndexStore store(index);
  const OrderedJson result = search(store, "x");
  EXPECT_TRUE(result.contains("error"));
  // The failed open reports an error but leaves the files where they are.
  EXPECT_TRUE(fs::exists(index / "segments.gen"));
}

// assets.db with `count` Grafana data sources named "<prefix><n>".
void write_assets(const fs::path& db, const std::string& prefix, int count) {
  // sqlite3_open creates the file when it is missing.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // DELETE FROM empties the table on a second call, so each call leaves exactly `count` rows.
  std::string sql =
      "CREATE TABLE IF NOT EXISTS connector_assets (id INTEGER PRIMARY KEY AUTOINCREMENT, connector_type INTEGER "
      "NOT NULL, model_type INTEGER NOT NULL, model_uid TEXT NOT NULL, metadata TEXT, is_active INTEGER DEFAULT 1, "
      "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE(connector_type, model_type, model_uid));"
      "DELETE FROM connector_assets;";
  for (int i = 0; i < count; ++i) {
    // Every row has the same connector_type and model_type and a uid of prefix plus index, e.g.
    // "old0" to "old29", so result names start with the prefix's first letter.
    sql += "INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, created_at, updated_at) "
           "VALUES (28, 301, '" + prefix + std::to_string(i) + "', '{\"type\": \"loki\"}', 't', 't');";
  }
  // sqlite3_exec runs every statement of the string in turn; an ASSERT failure returns from this
  // function.
  ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
}

// Rows are transformed on several threads where there are processors for
// them; the index still holds the documents in the order the rows are read
// (newest update first), which is the order of equally scored hits.
TEST(Indexer, ARebuildKeepsTheDocumentsInTheOrderOfTheRows) {
  TempDir dir;
  const fs::path db = dir.path() / "assets.db";
  constexpr int kRows = 300;
  std::string sql =
      "CREATE TABLE connector_assets (id INTEGER PRIMARY KEY AUTOINCREMENT, connector_type INTEGER NOT NULL, "
      "model_type INTEGER NOT NULL, model_uid TEXT NOT NULL, metadata TEXT, is_active INTEGER DEFAULT 1, "
      "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);";
  std::vector<std::pair<std::string, std::string>> by_update;  // (updated_at, uid)
  for (int i = 0; i < kRows; ++i) {
    char updated[16];
    // (i * 37) % 300 gives each value from 0 to 299 exactly once, since 37 and 300 share no
    // factor, so no two rows tie. Padding to five digits makes text order the same as number
    // order: i = 1 gives "00037", and "00299" belongs to i = 227.
    std::snprintf(updated, sizeof updated, "%05d", (i * 37) % kRows);
    const std::string uid = "ds" + std::to_string(i);
    by_update.emplace_back(updated, uid);
    sql += "INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, created_at, updated_at) "
           "VALUES (28, 301, '" + uid + "', '{}', 't', '" + updated + "');";
  }
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  // Sorting in reverse puts the newest update first, so by_update[0] is ("00299", "ds227").
  std::sort(by_update.rbegin(), by_update.rend());

  IndexStore store(dir.path() / "search_index");
  const OrderedJson stats = index_connector_assets(store, db, std::nullopt, true);
  ASSERT_EQ(stats["indexed"], kRows) << stats.dump();
  SearchRequest all;
  // A query-less search scores every document the same, so the first hundred come back in index
  // order.
  all.limit = 100;
  const OrderedJson found = search_resources(store, all);
  ASSERT_EQ(found["results"].size(), 100u) << found.dump();
  for (std::size_t at = 0; at < 100; ++at) {
    EXPECT_EQ(found["results"][at]["name"], by_update[at].second) << at;
  }
}

TEST(Indexer, SearchesSeeTheOldOrTheNewSetWhileRebuildsOverlap) {
  TempDir dir;
  IndexStore store(dir.path() / "search_index");
  // old.db and new.db differ in row count (30 and 40) and in the first letter of every name, so a
  // search can tell which set it saw.
  const fs::path old_db = dir.path() / "old.db", new_db = dir.path() / "new.db", locked_db = dir.path() / "locked.db";
  write_assets(old_db, "old", 30);
  write_assets(new_db, "new", 40);
  write_assets(locked_db, "locked", 5);
  OrderedJson first = index_connector_assets(store, old_db, std::nullopt, true);
  ASSERT_EQ(first["indexed"], 30) << first.dump();

  // A database another connection holds an exclusive lock on.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(locked_db.c_str(), &holder), SQLITE_OK);
  // The exclusive lock is held until the rollback below, so the rebuild from locked.db fails to
  // read it while every other rebuild runs.
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);

  std::atomic<bool> done{false};
  // searches is shared by all four readers; bad counts searches that saw an error, a total other
  // than 30 or 40, or a mix of sets.
  std::atomic<int> searches{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // The readers keep going until every writer has joined and the readers have made at least 20
      // searches between them, so some checks run even if the writers end quickly.
      while (!done.load() || searches.load() < 20) {
        SearchRequest request;
        // 100 is enough for all 40 documents of the larger set to be on the page.
        request.limit = 100;
        const OrderedJson result = search_resources(store, request);
        const auto total = result["total"].get<int>();
        if (result.contains("error") || (total != 30 && total != 40)) ++bad;
        // One set, never a mix.
        std::set<char> kinds;
        // The first letter of a name is 'o' or 'n', so more than one letter means the page mixed
        // both sets.
        for (const auto& hit : result["results"]) kinds.insert(hit["name"].get<std::string>()[0]);
        if (kinds.size() != 1) ++bad;
        ++searches;
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> failed_runs{0};
  for (int round = 0; round < 3; ++round) {
    // Six rebuilds from the two databases run at once, replacing the index back and forth.
    writers.emplace_back([&] { index_connector_assets(store, new_db, std::nullopt, true); });
    writers.emplace_back([&] { index_connector_assets(store, old_db, std::nullopt, true); });
  }
  writers.emplace_back([&] {
    // Only the run on the locked database is expected to fail; the count of 1 below checks that no
    // other run failed.
    if (index_connector_assets(store, locked_db, std::nullopt, true).contains("error")) ++failed_runs;
  });
  for (auto& writer : writers) writer.join();
  done = true;
  for (auto& reader : readers) reader.join();
  // The rollback releases the exclusive lock before the connection closes.
  sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed_runs.load(), 1);
  SearchRequest all;
  all.limit = 100;
  const int total = search_resources(store, all)["total"].get<int>();
  EXPECT_TRUE(total == 30 || total == 40) << total;
  // No temporary or set-aside directory is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  // Anything more would be a temporary or set-aside index directory left behind by one of the
  // overlapping rebuilds.
  EXPECT_EQ(entries, 5);  // three databases, the index and its lock file
}

}  // namespace
}  // namespace index_test
