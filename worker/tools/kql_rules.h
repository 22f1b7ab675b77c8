// Whether a log-analytics query (KQL) can only read the workspace it is sent
// to: it fetches no URL and reaches no other cluster, database or workspace.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace morvane::worker::tools {

//! True when `query` splits into KQL tokens (identifiers, numbers, string
//! literals of every form, `//` comments and punctuation; anything else, an
//! unterminated literal or more than 16 KiB is not understood) and every
//! operator after a `|` and every word followed by `(` is on the tables of
//! operators, functions and keywords that cannot fetch. Names compare
//! exactly (KQL's own case), so `ExternalData(` is as unknown as
//! `externaldata(`; `evaluate` (plugins such as http_request), externaldata,
//! cluster(), database(), workspace(), app(), adx() and the like are on no
//! table.
bool is_fetch_free_kql(std::string_view query);

}  // namespace morvane::worker::tools
