// What a known read (postgresql_read_rules.h) uses, as the server itself
// resolves it, judged before it runs unasked. The server parses and analyses
// the statement into a temporary view, in a transaction of its own that is
// never committed: names, overloads, operators, implicit casts and default
// operator classes are resolved as they will be when it runs, but nothing is
// planned, folded, estimated or run, so no function of the database's runs
// while it is judged. The view's record of what it uses (pg_depend) and its
// stored tree, followed through views, row-level-security policies,
// inheritance children and domain checks, tell every relation, function,
// operator and type involved; the judgement passes only when all of them are
// the server's own and on the tables, or the known readers of a known
// extension.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::worker::tools {

//! The most bytes of the server's record that judge_uses reads.
inline constexpr std::size_t kMaxUsesBytes = 4 * 1024 * 1024;

//! The statement that has the server analyse `statement` (one read, checked
//! by the text rules: its parentheses balance and it ends no comment open)
//! into the temporary view morvane_judged. The read stands inside a
//! subquery, so that columns of the same name are no fault.
std::string judged_view_statement(std::string_view statement);

//! The statement that drops that view again.
std::string_view drop_judged_view_statement();

//! The statement that answers, as one JSON object, what the view uses: an
//! `objects` array (class, own, schema, name, kind...) and whether the role
//! may bound the statement's temporary files (`temp_file_limit`). Every name,
//! operator and function in it is qualified with pg_catalog; it is run with
//! search_path set to pg_catalog alone.
std::string_view uses_query();

struct UsesJudgement {
  //! Why the statement needs approval, as words that follow "the server's
  //! record of it ": it "calls public.f(integer), a function of this
  //! database's own", "reads the foreign table ...", and the like.
  std::optional<std::string> refusal;
  //! The connector's role may set temp_file_limit for the read.
  bool may_bound_temp_files = false;
};

//! Judges the answer of uses_query. An answer that cannot be read, is larger
//! than kMaxUsesBytes or names more objects than the query keeps is refused.
UsesJudgement judge_uses(std::string_view answer_json);

}  // namespace morvane::worker::tools
