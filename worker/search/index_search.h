// The agent's search over the asset index: a query and filters become a
// query of the engine's language, and the best hits become results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "worker/json_encoding.h"
#include "worker/search/index_store.h"

namespace morvane::worker::search {

struct SearchRequest {
  std::optional<std::string> query;
  std::vector<std::string> doc_types;
  std::vector<std::string> platforms;
  std::optional<std::string> category;
  long long limit = 20;
};

//! Longest query the search accepts, in characters and in terms.
inline constexpr std::size_t kMaxQueryLength = 1000;
inline constexpr std::size_t kMaxQueryTerms = 32;
//! Most values one filter (document types, platforms) may list: the
//! engine's bound on the clauses of one query.
inline constexpr std::size_t kMaxFilterValues = 1024;

//! The words of a query: split at blanks, without those that hold no letter
//! or digit, and without AND, OR and NOT (in any case) unless they are all
//! there is.
std::vector<std::string> query_words(std::string_view query);

//! The engine's query text: the query's words as literal terms ("~1" on
//! words of 3 or more bytes; a "key:value" word also gives its value as a
//! term) joined by OR, then the document-type, platform and category filters
//! as exact clauses, joined by AND; "*" when there is nothing (a query of
//! blanks, or "*" alone, is none). No character of a word keeps a meaning of
//! the query language, so any text parses: a NUL and a character beyond
//! U+FFFF, which the engine's parser cannot read, split words. Filter values
//! have `"` and `\` escaped. Fails on a query over the length or word limits,
//! a query that holds no word, and a filter of more than kMaxFilterValues.
Result<std::string> build_query_text(const SearchRequest& request);

//! {total, limit, limited, results, took_ms} and `error` on a failure;
//! never throws. `limit` is taken as 1..100.
OrderedJson search_resources(IndexStore& store, const SearchRequest& request);

}  // namespace morvane::worker::search
