// What a known read (postgresql_read_rules.h) uses, as the server itself
// resolves it, judged before it runs unasked. First the types its literals
// may be read as are screened: the server reads a literal with its type's
// input function while it analyses the statement, so a type whose reading
// runs the database's own code asks before anything is analysed. Then the
// server parses and analyses the statement into a temporary view, in a
// transaction of its own that is never committed: names, overloads,
// operators, implicit casts and default operator classes are resolved as
// they will be when it runs, but nothing is planned, folded, estimated or
// run. Every relation the view reads, through the views it reads, is locked
// before the catalog is read. The view's record of what it uses (pg_depend)
// and its stored tree, followed through views, row-level-security policies,
// indexes, statistics, partition keys, inheritance children, checks and the
// types things hold, tell every relation, function, operator, operator
// class and type involved; the judgement passes only when all of them are
// the server's own and on the tables, or the known readers of a known
// extension. The read then runs from the judged view itself.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::worker::tools {

//! The most bytes of the server's record that judge_uses reads.
inline constexpr std::size_t kMaxUsesBytes = 4 * 1024 * 1024;

//! The statement that answers, before the server analyses a statement, the
//! first type of the database's own that a literal in it could be read as
//! and whose reading runs code of the database's own (NULL when none): a
//! base type's input function, a range's canonical function, or a check of
//! a domain held anywhere in it (an array's element, a row's column, a
//! range's bounds) that calls anything but the server's own immutable
//! functions. The server reads such a literal while it analyses the
//! statement, before any record of it can be judged. Its one parameter
//! (names_parameter) holds the statement's names: a type of that name in
//! any schema counts, and so does a column's type of a relation of that
//! name, which a literal compared with the column takes (also as an array).
std::string_view literal_types_query();

//! `names` as the text of a name[] value for literal_types_query.
std::string names_parameter(const std::vector<std::string>& names);

//! The statement that has the server analyse `statement` (one read, checked
//! by the text rules: its parentheses balance and it ends no comment open)
//! into the temporary view morvane_judged, its columns (of the types the
//! server described, by number) named c1, c2, ..., a pseudo-typed one
//! (record, anyarray) as its text. The read stands inside a subquery, so
//! that columns of the same name are no fault and nothing can be added to
//! the view's definition.
std::string judged_view_statement(std::string_view statement, const std::vector<std::uint32_t>& column_types);

//! Locks, for reading, every relation the view reads, through the views it
//! reads too, so that none is changed or replaced before the read runs.
std::string_view lock_judged_view_statement();

//! What runs: the judged view's rows, whose stored tree has every name,
//! overload and operator resolved as judged; `explain` the words of an
//! EXPLAIN with its options, when the read was one.
std::string judged_read_statement(std::string_view explain);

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
  //! A statement that answers, by their numbers, what may come to the
  //! objects found with no lock a reader's conflicts with (indexes,
  //! statistics, children and checks of the relations, domains' checks,
  //! default operator classes of the types, members of the operator
  //! families of the operators and operator classes), and `looked`, its
  //! answer when the walk ran, read in the walk's own snapshot.
  std::string look;
  std::string looked;
};

//! Judges the answer of uses_query. An answer that cannot be read, is larger
//! than kMaxUsesBytes or names more objects than the query keeps is refused.
UsesJudgement judge_uses(std::string_view answer_json);

}  // namespace morvane::worker::tools
