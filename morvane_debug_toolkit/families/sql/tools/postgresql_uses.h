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
// extension. The read then runs from the judged view itself. Where no view
// can be made (a standby in recovery, a role without TEMP), the server's own
// printed analysis of the prepared statement stands for the view's record
// (read_printed_tree), and the same walk follows its objects.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

//! A statement with the same parameter that answers a row when
//! literal_types_query may answer a type, and none when it surely answers
//! none: no type of the database's own is named, nor held by a column of a
//! relation named, but row types whose columns are all of the server's
//! types (a table's own). The whole screen runs only after it answered a
//! row.
std::string_view literal_types_start_query();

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

//! Where nothing can be defined (a standby in recovery, a role without
//! TEMP), a read is judged from the server's own analysis of it instead of
//! a view's: the statement is prepared (analysed, its names, overloads,
//! operators, casts and default classes resolved as when it runs; nothing
//! planned or run, nothing written) while the session has the server print
//! each tree it analyses to the connection, and the printed tree is read
//! here. Preparing locks every relation it reads, through the views it
//! reads. Its objects seed the walk that follows a view's (printed_uses_query)
//! and judge_uses judges the answer as it judges a view's. The cursor then
//! declared is analysed again from the text: its printed tree must name the
//! same objects, else the read asks.
//!
//! The settings that have the server print, as a LOG message "parse tree:"
//! whose detail is the tree, each statement it analyses; and those that
//! stop it.
std::string_view print_analysis_statement();
std::string_view stop_printing_analysis_statement();

//! The primary text of the server's message that holds a printed tree.
inline constexpr std::string_view kPrintedTreeMessage = "parse tree:";

struct PrintedTree {
  //! Why the statement needs approval, as words that follow "the server's
  //! analysis of it ": a part of it that is not on the table of those read
  //! here, or a tree that could not be read with certainty.
  std::optional<std::string> refusal;
  //! Each object the tree names (relations, functions, operators, types,
  //! operator families), by its catalog and number, sorted, each once.
  std::vector<std::pair<std::string, std::string>> objects;
};

//! Reads a printed tree (a message's detail). Only the kinds of part on a
//! table of known ones are read (a query, its range table, joins, target
//! list, sort and group clauses, window clauses, and the expressions a read
//! holds); any other part, a tree that ends early, nests past 1000 levels,
//! names more objects than the walk keeps, or a line the server broke
//! inside a word (where an escaped character could be read as structure)
//! is refused.
PrintedTree read_printed_tree(std::string_view detail);

//! The statement that answers, as uses_query does for the judged view, what
//! the objects of a printed tree use (its parameters: printed_uses_parameters),
//! followed as a view's are: the relations it reads count as read by the
//! statement itself (their policies bind as for the judged view's own). Run
//! as uses_query is; its text is the same for every tree.
std::string_view printed_uses_query();
//! The walk's two parameters for `tree`: the catalogs' numbers and the
//! objects' numbers, in turn, each as an array's text.
std::vector<std::string> printed_uses_parameters(const PrintedTree& tree);

}  // namespace morvane::worker::tools
