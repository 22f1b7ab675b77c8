#include "families/sql/tools/postgresql_uses.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/utf8.h"
#include "families/sql/tools/postgresql_read_rules.h"

namespace morvane::worker::tools {

namespace {

// Objects of the server's own have the numbers initdb gave them, below the
// first one it leaves to a database's own definitions; an object a superuser
// later put into pg_catalog has a larger one and is the database's own.
//
// What is followed from the judged view, each object to what using it may
// run:
// - the objects each record uses (pg_depend): of a rule, a policy, a check,
//   an extended statistics object, a type and an index; of a view or a
//   composite type's relation (its columns' types), not a table's (whose
//   columns are judged where the statement uses them); none of a function or
//   an operator, which are judged themselves;
// - a view to its SELECT rule (a table's other rules never run for a read,
//   and a materialized view's rule is not run by reading it);
// - a table with row security to its policies for SELECT: all of them, but
//   for a table the judged view reads itself, whose policies bind neither a
//   superuser, a role that bypasses them, nor its owner unless they are
//   forced, nor a role they are not for;
// - a table of the database's own to what the planner reads and folds when
//   it plans a read of it: its indexes (their expressions, predicates and
//   operator classes), its extended statistics (their expressions), its
//   partition key (expressions and operator classes, which order the
//   bounds; also its parent's, for a partition), its inheritance and
//   partition children, its checks where constraint exclusion reads them (a
//   child's, or every table's when the setting is on), and its access
//   method;
// - a type to the types it holds (an array's element, a domain's base type,
//   a row's columns, a range's subtype and its operator class and
//   functions, a multirange's range), which its own comparison, hashing and
//   reading call;
// - a domain to its checks.
// A rule's, a policy's, a check's, an index's, a statistics object's or a
// partition key's stored tree also names what the record leaves out because
// the server pins it (its own functions, operators and catalog tables): the
// calls, operators, sort and group operators, relations and value types in
// it. `from_own`: the object was reached from one of the server's own;
// `direct`: from the judged view's own rule.
//
// The query is planned anew on every judging, and planning it costs more
// than running it: whether a row exists is asked as a subquery of at most
// one row, not with EXISTS, which the planner plans twice in an expression
// (also as a hashed set), the catalogs and access methods stand by their
// fixed numbers, and the judged view's rule and the reader's role are read
// once, not within each round of the walk.
//
// {=}, {<}, {<>}, {>=} stand for the server's operators, {pg_x} for the
// number of the catalog pg_x.
constexpr std::string_view kWalk = R"sql(WITH RECURSIVE judged AS MATERIALIZED (
  {judged_rules}
), reader AS MATERIALIZED (
  SELECT rolsuper OR rolbypassrls AS bypasses_policies FROM pg_catalog.pg_roles
  WHERE rolname {=} CURRENT_USER
), reached(classid, objid, from_own, direct) AS (
  {seed}
  UNION
  SELECT used.classid, used.objid, r.objid {<} '16384'::pg_catalog.oid,
         r.classid {=} {pg_rewrite} AND r.objid {=} j.rule
  FROM reached r
  CROSS JOIN judged j
  CROSS JOIN reader
  LEFT JOIN pg_catalog.pg_class rc ON r.classid {=} {pg_class} AND rc.oid {=} r.objid
  LEFT JOIN pg_catalog.pg_type rt ON r.classid {=} {pg_type} AND rt.oid {=} r.objid
  CROSS JOIN LATERAL (
    SELECT d.refclassid AS classid, d.refobjid AS objid
    FROM pg_catalog.pg_depend d
    WHERE d.classid {=} r.classid AND d.objid {=} r.objid
      AND d.deptype {<>} 'e'::pg_catalog."char"
      AND r.classid {<>} ALL (ARRAY[{pg_proc}, {pg_operator}])
      AND (rc.oid IS NULL OR rc.relkind {=} ANY (ARRAY['v'::pg_catalog."char", 'c'::pg_catalog."char",
                                                       'i'::pg_catalog."char", 'I'::pg_catalog."char"]))
    UNION ALL
    -- A view to its SELECT rule.
    SELECT {pg_rewrite}, w.oid
    FROM pg_catalog.pg_rewrite w
    WHERE rc.relkind {=} 'v'::pg_catalog."char" AND w.ev_class {=} rc.oid AND w.ev_type {=} '1'::pg_catalog."char"
    UNION ALL
    -- A table with row security to the policies that bind the reader.
    SELECT {pg_policy}, p.oid
    FROM pg_catalog.pg_policy p
    WHERE rc.relrowsecurity AND p.polrelid {=} rc.oid
      AND p.polcmd {=} ANY (ARRAY['*'::pg_catalog."char", 'r'::pg_catalog."char"])
      AND NOT (r.direct
               AND (reader.bypasses_policies
                    OR (NOT rc.relforcerowsecurity AND pg_catalog.pg_has_role(rc.relowner, 'USAGE'))
                    OR (SELECT true FROM pg_catalog.unnest(p.polroles) AS g(role)
                        WHERE g.role {=} '0'::pg_catalog.oid OR pg_catalog.pg_has_role(g.role, 'USAGE')
                        LIMIT 1) IS NULL))
    UNION ALL
    -- What the planner reads of a table of the database's own.
    SELECT {pg_class}, i.inhrelid
    FROM pg_catalog.pg_inherits i
    WHERE rc.oid {>=} '16384'::pg_catalog.oid AND i.inhparent {=} rc.oid
    UNION ALL
    SELECT {pg_class}, x.indexrelid
    FROM pg_catalog.pg_index x
    WHERE rc.oid {>=} '16384'::pg_catalog.oid AND x.indrelid {=} rc.oid
    UNION ALL
    SELECT {pg_statistic_ext}, s.oid
    FROM pg_catalog.pg_statistic_ext s
    WHERE rc.oid {>=} '16384'::pg_catalog.oid AND s.stxrelid {=} rc.oid
    UNION ALL
    SELECT {pg_opclass}, k.opclass
    FROM pg_catalog.pg_partitioned_table p, pg_catalog.unnest(p.partclass::pg_catalog.oid[]) AS k(opclass)
    WHERE rc.oid {>=} '16384'::pg_catalog.oid
      AND (p.partrelid {=} rc.oid OR (rc.relispartition AND p.partrelid {=} ANY (
        SELECT i.inhparent FROM pg_catalog.pg_inherits i WHERE i.inhrelid {=} rc.oid)))
    UNION ALL
    SELECT {pg_constraint}, k.oid
    FROM pg_catalog.pg_constraint k
    WHERE rc.oid {>=} '16384'::pg_catalog.oid AND k.conrelid {=} rc.oid AND k.contype {=} 'c'::pg_catalog."char"
      AND (pg_catalog.current_setting('constraint_exclusion') {=} 'on'
           OR (SELECT true FROM pg_catalog.pg_inherits i WHERE i.inhrelid {=} rc.oid LIMIT 1) IS NOT NULL)
    UNION ALL
    SELECT {pg_am}, rc.relam
    WHERE rc.oid {>=} '16384'::pg_catalog.oid AND rc.relam {<>} '0'::pg_catalog.oid
    UNION ALL
    -- A type to the types it holds.
    SELECT {pg_type}, held.type
    FROM (VALUES (rt.typelem), (rt.typbasetype)) AS held(type)
    WHERE held.type {<>} '0'::pg_catalog.oid
    UNION ALL
    SELECT {pg_type}, a.atttypid
    FROM pg_catalog.pg_attribute a
    WHERE rt.typrelid {<>} '0'::pg_catalog.oid AND a.attrelid {=} rt.typrelid
      AND a.attnum {>} '0'::pg_catalog.int2 AND NOT a.attisdropped
    UNION ALL
    SELECT held.classid, held.objid
    FROM pg_catalog.pg_range g
    CROSS JOIN LATERAL (VALUES ({pg_type}, g.rngsubtype), ({pg_opclass}, g.rngsubopc),
                               ({pg_proc}, g.rngcanonical::pg_catalog.oid),
                               ({pg_proc}, g.rngsubdiff::pg_catalog.oid)) AS held(classid, objid)
    WHERE g.rngtypid {=} rt.oid AND held.objid {<>} '0'::pg_catalog.oid
    UNION ALL
    SELECT {pg_type}, g.rngtypid
    FROM pg_catalog.pg_range g
    WHERE g.rngmultitypid {=} rt.oid
    UNION ALL
    -- A domain to its checks.
    SELECT {pg_constraint}, k.oid
    FROM pg_catalog.pg_constraint k
    WHERE rt.typtype {=} 'd'::pg_catalog."char" AND k.contypid {=} rt.oid
    UNION ALL
    -- What a stored tree names.
    SELECT CASE m.key
             WHEN 'relid' THEN {pg_class}
             WHEN 'funcid' THEN {pg_proc}
             WHEN 'aggfnoid' THEN {pg_proc}
             WHEN 'winfnoid' THEN {pg_proc}
             WHEN 'tsmhandler' THEN {pg_proc}
             WHEN 'opno' THEN {pg_operator}
             WHEN 'sortop' THEN {pg_operator}
             WHEN 'eqop' THEN {pg_operator}
             WHEN 'opnos' THEN {pg_operator}
             ELSE {pg_type} END,
           m.value::pg_catalog.oid
    FROM (
      SELECT w.ev_action::pg_catalog.text AS tree
      FROM pg_catalog.pg_rewrite w
      WHERE r.classid {=} {pg_rewrite} AND w.oid {=} r.objid
      UNION ALL
      SELECT pg_catalog.concat(p.polqual::pg_catalog.text, ' ', p.polwithcheck::pg_catalog.text)
      FROM pg_catalog.pg_policy p
      WHERE r.classid {=} {pg_policy} AND p.oid {=} r.objid
      UNION ALL
      SELECT k.conbin::pg_catalog.text
      FROM pg_catalog.pg_constraint k
      WHERE r.classid {=} {pg_constraint} AND k.oid {=} r.objid
      UNION ALL
      SELECT pg_catalog.concat(x.indexprs::pg_catalog.text, ' ', x.indpred::pg_catalog.text)
      FROM pg_catalog.pg_index x
      WHERE rc.oid {>=} '16384'::pg_catalog.oid AND x.indexrelid {=} rc.oid
      UNION ALL
      SELECT s.stxexprs::pg_catalog.text
      FROM pg_catalog.pg_statistic_ext s
      WHERE r.classid {=} {pg_statistic_ext} AND s.oid {=} r.objid
      UNION ALL
      SELECT p.partexprs::pg_catalog.text
      FROM pg_catalog.pg_partitioned_table p
      WHERE rc.oid {>=} '16384'::pg_catalog.oid
        AND (p.partrelid {=} rc.oid OR (rc.relispartition AND p.partrelid {=} ANY (
          SELECT i.inhparent FROM pg_catalog.pg_inherits i WHERE i.inhrelid {=} rc.oid)))
    ) h
    CROSS JOIN LATERAL (
      -- Each field of a stored tree starts with a colon and its name; a
      -- split without a pattern reads a long tree in a fraction of the time
      -- a regular expression takes. A colon inside a name in the tree adds
      -- a piece, never hides a field.
      SELECT pg_catalog.split_part(piece, ' ', 1) AS key, pg_catalog.split_part(piece, ' ', 2) AS value
      FROM pg_catalog.string_to_table(h.tree, ':') AS piece
      UNION ALL
      -- A row comparison's operators, listed: split without a pattern,
      -- which the server's regular expressions would make slow.
      SELECT 'opnos', each
      FROM pg_catalog.string_to_table(h.tree, ':opnos (o ') WITH ORDINALITY AS piece(text, at),
           pg_catalog.string_to_table(pg_catalog.split_part(piece.text, ')', 1), ' ') each
      WHERE piece.at {>} '1'::pg_catalog.int8
    ) m
    WHERE h.tree IS NOT NULL
      AND m.key {=} ANY (ARRAY['relid', 'funcid', 'aggfnoid', 'winfnoid', 'tsmhandler', 'opno',
      'sortop', 'eqop', 'opnos', 'consttype', 'resulttype', 'minmaxtype', 'vartype']::pg_catalog.text[])
      AND m.value {<>} '' AND pg_catalog.ltrim(m.value, '0123456789') {=} ''
  ) used
), found AS (
  -- The walk's own objects of the catalogs the look is over.
  SELECT pg_catalog.array_agg(DISTINCT r.objid) FILTER (WHERE r.classid {=} {pg_class}) AS rels,
         pg_catalog.array_agg(DISTINCT r.objid) FILTER (WHERE r.classid {=} {pg_type}) AS types,
         pg_catalog.array_agg(DISTINCT r.objid) FILTER (WHERE r.classid {=} {pg_operator}) AS ops,
         pg_catalog.array_agg(DISTINCT r.objid) FILTER (WHERE r.classid {=} {pg_opclass}) AS opclasses
  FROM reached r
)
SELECT pg_catalog.json_build_object(
  'temp_file_limit', pg_catalog.has_parameter_privilege('temp_file_limit', 'SET'),
  'look', {look},
  'objects', (SELECT pg_catalog.json_agg(pg_catalog.json_build_object(
    'class', CASE r.classid
               WHEN {pg_class} THEN 'relation'
               WHEN {pg_proc} THEN 'function'
               WHEN {pg_operator} THEN 'operator'
               WHEN {pg_type} THEN 'type'
               WHEN {pg_namespace} THEN 'schema'
               WHEN {pg_collation} THEN 'collation'
               WHEN {pg_rewrite} THEN 'rule'
               WHEN {pg_policy} THEN 'policy'
               WHEN {pg_constraint} THEN 'constraint'
               WHEN {pg_statistic_ext} THEN 'statistics'
               WHEN {pg_opclass} THEN 'opclass'
               WHEN {pg_am} THEN 'access method'
               ELSE 'other' END,
    'oid', r.objid,
    'judged', {is_judged},
    'own', r.objid {<} '16384'::pg_catalog.oid,
    'from_own', r.from_own,
    'schema', (SELECT n.nspname FROM pg_catalog.pg_namespace n WHERE n.oid {=} COALESCE(
                 c.relnamespace, p.pronamespace, op.oprnamespace, t.typnamespace)),
    'name', COALESCE(c.relname, p.proname, op.oprname, t.typname),
    'kind', COALESCE(c.relkind, t.typtype),
    'array', t.typcategory {=} 'A'::pg_catalog."char",
    'cast', p.oid IS NOT NULL AND (SELECT true FROM pg_catalog.pg_cast k WHERE k.castfunc {=} p.oid
                                   AND k.oid {<} '16384'::pg_catalog.oid LIMIT 1) IS NOT NULL,
    'immutable', p.provolatile {=} 'i'::pg_catalog."char",
    'language', (SELECT l.lanname FROM pg_catalog.pg_language l WHERE l.oid {=} p.prolang),
    'library', p.probin,
    'family_of_its_own', (op.oid IS NOT NULL AND (
      SELECT true FROM pg_catalog.pg_amop a
      WHERE a.amopopr {=} op.oid
        AND a.amopfamily {>=} '16384'::pg_catalog.oid
        AND a.amopmethod {=} ANY ({btree_and_hash}) LIMIT 1) IS NOT NULL)
      OR (t.oid IS NOT NULL AND (
      SELECT true FROM pg_catalog.pg_opclass o
      WHERE o.opcintype {=} t.oid AND o.opcdefault
        AND o.oid {>=} '16384'::pg_catalog.oid
        AND o.opcmethod {=} ANY ({btree_and_hash}) LIMIT 1) IS NOT NULL)
      OR (r.classid {=} {pg_opclass} AND (
      SELECT true FROM pg_catalog.pg_opclass o
      WHERE r.classid {=} {pg_opclass} AND o.oid {=} r.objid AND (
        (SELECT true FROM pg_catalog.pg_amop a WHERE a.amopfamily {=} o.opcfamily
           AND a.oid {>=} '16384'::pg_catalog.oid LIMIT 1) IS NOT NULL
        OR (SELECT true FROM pg_catalog.pg_amproc a WHERE a.amprocfamily {=} o.opcfamily
              AND a.oid {>=} '16384'::pg_catalog.oid LIMIT 1) IS NOT NULL) LIMIT 1) IS NOT NULL),
    'extension', (SELECT e.extname FROM pg_catalog.pg_depend x JOIN pg_catalog.pg_extension e
                    ON e.oid {=} x.refobjid
                  WHERE x.classid {=} r.classid AND x.objid {=} r.objid
                    AND x.refclassid {=} {pg_extension}
                    AND x.deptype {=} 'e'::pg_catalog."char" LIMIT 1),
    'described', pg_catalog.pg_describe_object(r.classid, r.objid, 0))
    ORDER BY r.classid, r.objid, r.from_own)
  FROM (SELECT DISTINCT classid, objid, from_own FROM reached LIMIT 5001) r
  LEFT JOIN pg_catalog.pg_class c ON r.classid {=} {pg_class} AND c.oid {=} r.objid
  LEFT JOIN pg_catalog.pg_proc p ON r.classid {=} {pg_proc} AND p.oid {=} r.objid
  LEFT JOIN pg_catalog.pg_operator op ON r.classid {=} {pg_operator} AND op.oid {=} r.objid
  LEFT JOIN pg_catalog.pg_type t ON r.classid {=} {pg_type} AND t.oid {=} r.objid))
FROM found)sql";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What can come to the objects the walk found while the read is planned,
// with no lock a reader's conflicts with, each by its number: the indexes,
// statistics objects, inheritance and partition children and checks of the
// relations ({rels}); the checks of the types ({types}), domains among
// them, the types a row type's columns hold (each by its column's place),
// and their default operator classes of any kind; the operator family
// members that hold the operators ({ops}); and the members of the families
// of the operator classes ({opclasses}). Made, or dropped and made again,
// each changes the answer. One list, each number behind the letter of what
// it is, sorted as bytes: one aggregate to plan, not one per catalog.
struct LookPart {
  //! The list the part reads: its parts answer nothing when it is empty.
  std::string_view over;
  std::string_view part;
};
constexpr LookPart kLookParts[] = {
    {"{rels}", R"sql(SELECT pg_catalog.concat('i', x.indexrelid)
    FROM pg_catalog.pg_index x WHERE x.indrelid {=} ANY ({rels}))sql"},
    {"{rels}", R"sql(SELECT pg_catalog.concat('s', s.oid)
    FROM pg_catalog.pg_statistic_ext s WHERE s.stxrelid {=} ANY ({rels}))sql"},
    {"{rels}", R"sql(SELECT pg_catalog.concat('c', i.inhrelid)
    FROM pg_catalog.pg_inherits i WHERE i.inhparent {=} ANY ({rels}))sql"},
    {"{rels}", R"sql(SELECT pg_catalog.concat('k', k.oid)
    FROM pg_catalog.pg_constraint k
    WHERE k.conrelid {=} ANY ({rels}) AND k.contype {=} 'c'::pg_catalog."char")sql"},
    {"{types}", R"sql(SELECT pg_catalog.concat('d', k.oid)
    FROM pg_catalog.pg_constraint k
    WHERE k.conrelid {=} '0'::pg_catalog.oid AND k.contypid {=} ANY ({types}))sql"},
    {"{types}", R"sql(SELECT pg_catalog.concat('a', a.attrelid, '.', a.attnum, '.', a.atttypid)
    FROM pg_catalog.pg_type t JOIN pg_catalog.pg_attribute a ON a.attrelid {=} t.typrelid
    WHERE t.oid {=} ANY ({types}) AND t.typrelid {<>} '0'::pg_catalog.oid
      AND a.attnum {>} '0'::pg_catalog.int2 AND NOT a.attisdropped)sql"},
    {"{types}", R"sql(SELECT pg_catalog.concat('t', o.oid)
    FROM pg_catalog.pg_opclass o WHERE o.opcintype {=} ANY ({types}) AND o.opcdefault)sql"},
    {"{ops}", R"sql(SELECT pg_catalog.concat('o', a.oid)
    FROM pg_catalog.pg_amop a WHERE a.amopopr {=} ANY ({ops}))sql"},
    {"{opclasses}", R"sql(SELECT pg_catalog.concat('f', a.oid)
    FROM pg_catalog.pg_opclass o JOIN pg_catalog.pg_amop a ON a.amopfamily {=} o.opcfamily
    WHERE o.oid {=} ANY ({opclasses}))sql"},
    {"{opclasses}", R"sql(SELECT pg_catalog.concat('p', a.oid)
    FROM pg_catalog.pg_opclass o JOIN pg_catalog.pg_amproc a ON a.amprocfamily {=} o.opcfamily
    WHERE o.oid {=} ANY ({opclasses}))sql"},
};

// The look over the four lists (each an oid[] expression). `empty` names
// the lists known to be empty: their parts, which would answer nothing, are
// left out, so that the answer is the same and the statement smaller.
std::string look_over(std::string rels, std::string types, std::string ops, std::string opclasses,
                      const std::vector<std::string_view>& empty = {}) {
  std::string parts;
  for (const LookPart& part : kLookParts) {
    if (std::find(empty.begin(), empty.end(), part.over) != empty.end()) continue;
    if (!parts.empty()) parts += "\n    UNION ALL\n    ";
    parts += part.part;
  }
  if (parts.empty()) parts = "SELECT NULL::pg_catalog.text WHERE false";
  std::string look = "pg_catalog.concat('=', (\n  SELECT pg_catalog.string_agg(l.piece, ' ' ORDER BY l.piece COLLATE "
                     "pg_catalog.\"C\")\n  FROM (\n    " +
                     parts + "\n  ) AS l(piece)))\n";
  replace_all(look, "{rels}", rels);
  replace_all(look, "{types}", types);
  replace_all(look, "{ops}", ops);
  replace_all(look, "{opclasses}", opclasses);
  return look;
}

// The catalogs' numbers, the same on every server (its source fixes them):
// no name is looked up.
struct CatalogNumber {
  std::string_view name;
  std::string_view number;
};
constexpr CatalogNumber kCatalogNumbers[] = {
    {"pg_class", "1259"},      {"pg_proc", "1255"},       {"pg_operator", "2617"},      {"pg_type", "1247"},
    {"pg_namespace", "2615"},  {"pg_collation", "3456"},  {"pg_rewrite", "2618"},       {"pg_policy", "3256"},
    {"pg_constraint", "2606"}, {"pg_statistic_ext", "3381"}, {"pg_opclass", "2616"},    {"pg_am", "2601"},
    {"pg_extension", "3079"},  {"pg_opfamily", "2753"},
};

void expand_placeholders(std::string& query) {
  for (std::string_view op : {"=", "<>", ">=", "<", ">"}) {
    replace_all(query, "{" + std::string(op) + "}", "OPERATOR(pg_catalog." + std::string(op) + ")");
  }
  for (const auto& catalog : kCatalogNumbers) {
    replace_all(query, "{" + std::string(catalog.name) + "}", "'" + std::string(catalog.number) + "'::pg_catalog.oid");
  }
  // The access methods btree and hash, by their fixed numbers.
  replace_all(query, "{btree_and_hash}", "'{403,405}'::pg_catalog.oid[]");
}

// Where the walk starts: the judged view, its rule and the flag that marks
// it. A walk from the objects of the server's printed analysis starts
// elsewhere (printed_uses_query). The view is found by its name as the walk
// runs (a cast from text, which the server does not fold into the plan),
// not when it is prepared: the walk is prepared once on a connection kept
// between reads, each of which defines the view anew; a view not found
// fails the walk.
constexpr std::string_view kJudgedViewRules =
    "SELECT w.oid AS rule, w.ev_class AS view FROM pg_catalog.pg_rewrite w\n"
    "  WHERE w.ev_class {=} 'pg_temp.morvane_judged'::pg_catalog.text::pg_catalog.regclass::pg_catalog.oid";
constexpr std::string_view kJudgedViewSeed = "SELECT {pg_class}, j.view, false, false FROM judged j";
constexpr std::string_view kIsJudgedView =
    "r.classid {=} {pg_class}\n"
    "              AND r.objid {=} (SELECT j.view FROM judged j)";

std::string build_uses_query() {
  std::string query(kWalk);
  replace_all(query, "{judged_rules}", kJudgedViewRules);
  replace_all(query, "{seed}", kJudgedViewSeed);
  replace_all(query, "{is_judged}", kIsJudgedView);
  // Read in the walk's own snapshot, the look is what the walk saw.
  replace_all(query, "{look}", look_over("found.rels", "found.types", "found.ops", "found.opclasses"));
  expand_placeholders(query);
  return query;
}

// The types a literal may be read as (literal_types_query): those named, and
// the columns' types of the relations named; then the types each holds. A
// check "runs code" when a function it calls, or an operator's, is not one
// of the server's own immutable ones. An array of the database's own reads
// nothing of its own (its element is judged apart) only when it reads and
// subscripts as the server's arrays do and its modifier input function, if
// any, is its element's. Whether a row exists is asked as in the
// walk (kWalk), with a subquery of at most one row. Only those of the
// database's own (numbered from 16384) are answered: kLiteralTypesStart
// stands on that, and a screen that answered a type of the server's own
// (one whose reading a superuser pointed at code of the database's own)
// would need a start that looks for it too.
constexpr std::string_view kLiteralTypes = R"sql(WITH RECURSIVE named(type) AS (
  SELECT held.type
  FROM pg_catalog.pg_type t, LATERAL (VALUES (t.oid), (t.typarray)) AS held(type)
  WHERE t.typname {=} ANY ($1::pg_catalog.name[]) AND t.oid {>=} '16384'::pg_catalog.oid
  UNION
  SELECT held.type
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_attribute a ON a.attrelid {=} c.oid
  JOIN pg_catalog.pg_type t ON t.oid {=} a.atttypid,
  LATERAL (VALUES (t.oid), (t.typarray)) AS held(type)
  WHERE c.relname {=} ANY ($1::pg_catalog.name[]) AND a.attnum {>} '0'::pg_catalog.int2 AND NOT a.attisdropped
    AND t.oid {>=} '16384'::pg_catalog.oid
), held(type) AS (
  SELECT type FROM named WHERE type {<>} '0'::pg_catalog.oid
  UNION
  SELECT inner_type.type
  FROM held h
  JOIN pg_catalog.pg_type t ON t.oid {=} h.type
  CROSS JOIN LATERAL (
    SELECT t.typbasetype
    UNION ALL SELECT t.typelem
    UNION ALL
    SELECT a.atttypid FROM pg_catalog.pg_attribute a
    WHERE t.typrelid {<>} '0'::pg_catalog.oid AND a.attrelid {=} t.typrelid AND a.attnum {>} '0'::pg_catalog.int2
      AND NOT a.attisdropped
    UNION ALL SELECT g.rngsubtype FROM pg_catalog.pg_range g WHERE g.rngtypid {=} t.oid
    UNION ALL SELECT g.rngtypid FROM pg_catalog.pg_range g WHERE g.rngmultitypid {=} t.oid
  ) AS inner_type(type)
  WHERE t.oid {>=} '16384'::pg_catalog.oid AND inner_type.type {<>} '0'::pg_catalog.oid
)
SELECT pg_catalog.format_type(t.oid, NULL)
FROM held h
JOIN pg_catalog.pg_type t ON t.oid {=} h.type
WHERE t.oid {>=} '16384'::pg_catalog.oid AND (
  (t.typtype {=} 'b'::pg_catalog."char"
   AND (t.typsubscript {<>} 'pg_catalog.array_subscript_handler'::pg_catalog.regproc
        OR t.typinput {<>} 'pg_catalog.array_in'::pg_catalog.regproc
        OR t.typelem {=} '0'::pg_catalog.oid
        OR (t.typmodin {<>} '0'::pg_catalog.regproc
            AND t.typmodin {<>} COALESCE(
                  (SELECT e.typmodin FROM pg_catalog.pg_type e WHERE e.oid {=} t.typelem),
                  '0'::pg_catalog.regproc))))
  OR t.typtype {=} 'p'::pg_catalog."char"
  OR (SELECT true FROM pg_catalog.pg_range g WHERE g.rngtypid {=} t.oid
        AND g.rngcanonical {<>} '0'::pg_catalog.regproc LIMIT 1) IS NOT NULL
  OR (
    SELECT true
    FROM pg_catalog.pg_constraint k,
         pg_catalog.regexp_matches(k.conbin::pg_catalog.text, ':(funcid|opno) ([0-9]+)', 'g') AS used
    LEFT JOIN pg_catalog.pg_operator o
      ON used[1] {=} 'opno' AND o.oid {=} used[2]::pg_catalog.oid
    LEFT JOIN pg_catalog.pg_proc p
      ON p.oid {=} CASE WHEN used[1] {=} 'opno' THEN o.oprcode::pg_catalog.oid ELSE used[2]::pg_catalog.oid END
    WHERE k.contypid {=} t.oid
      AND (p.oid IS NULL OR p.oid {>=} '16384'::pg_catalog.oid OR p.provolatile {<>} 'i'::pg_catalog."char")
    LIMIT 1) IS NOT NULL)
LIMIT 1)sql";

// Whether literal_types_query can answer a type at all: where it starts
// (kLiteralTypes's `named`) there is a type of the database's own, named or
// a column's type in a relation named, other than a row type whose columns
// are all of the server's types (every table's own): such a row type, its
// array and its columns' types are none of those the screen answers. Where
// there is none, the screen answers nothing. A small statement, planned in
// a fraction of the time the whole screen takes.
constexpr std::string_view kLiteralTypesStart = R"sql(SELECT true
FROM pg_catalog.pg_type t
WHERE t.typname {=} ANY ($1::pg_catalog.name[]) AND t.oid {>=} '16384'::pg_catalog.oid
  AND (t.typtype {<>} 'c'::pg_catalog."char"
       OR (SELECT true FROM pg_catalog.pg_attribute a
           WHERE a.attrelid {=} t.typrelid AND a.attnum {>} '0'::pg_catalog.int2 AND NOT a.attisdropped
             AND a.atttypid {>=} '16384'::pg_catalog.oid
           LIMIT 1) IS NOT NULL)
UNION ALL
SELECT true
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_attribute a ON a.attrelid {=} c.oid
JOIN pg_catalog.pg_type t ON t.oid {=} a.atttypid
WHERE c.relname {=} ANY ($1::pg_catalog.name[]) AND a.attnum {>} '0'::pg_catalog.int2 AND NOT a.attisdropped
  AND t.oid {>=} '16384'::pg_catalog.oid
LIMIT 1)sql";

constexpr std::size_t kMaxObjects = 5000;

// The server's pseudo-types a statement's column may have (record, anyarray,
// cstring, void, unknown, record[], cstring[] and the other polymorphic
// ones), by their fixed numbers.
constexpr std::uint32_t kPseudoTypes[] = {2249, 2277, 2275, 2278, 705,  2287, 1263, 2276, 5077, 5078,
                                          4538, 5079, 5080, 2283, 3500, 4537, 2776, 3831, 2281};

// A known extension's readers: the extension, and the C library its
// functions must come from.
struct KnownExtension {
  std::string_view name;
  std::string_view library;
  std::string_view functions[2];
};
constexpr KnownExtension kKnownExtensions[] = {
    {"pg_stat_statements", "$libdir/pg_stat_statements", {"pg_stat_statements", "pg_stat_statements_info"}},
};

std::string string_member(const OrderedJson& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}
bool flag_of(const OrderedJson& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool known_extension_object(const OrderedJson& object) {
  const std::string extension = string_member(object, "extension");
  const std::string kind = string_member(object, "class");
  for (const auto& known : kKnownExtensions) {
    if (known.name != extension) continue;
    // Its views are judged through their rules as any view is.
    if (kind == "relation") return string_member(object, "kind") == "v";
    if (kind == "type") return true;
    if (kind != "function") return false;
    const std::string name = string_member(object, "name");
    for (std::string_view function : known.functions) {
      if (function == name) return string_member(object, "language") == "c" && string_member(object, "library") == known.library;
    }
  }
  return false;
}

// Why one object the statement uses keeps it from running unasked.
std::optional<std::string> refusal_of(const OrderedJson& object) {
  if (flag_of(object, "judged")) return std::nullopt;
  const std::string kind = string_member(object, "class");
  const std::string described = string_member(object, "described");
  const std::string schema = string_member(object, "schema");
  const std::string name = string_member(object, "name");
  const bool own = flag_of(object, "own");
  if (kind == "schema" || kind == "collation" || kind == "rule" || kind == "policy" || kind == "constraint" ||
      kind == "statistics") {
    // Names and orderings hold no code; what rules, policies, checks and
    // statistics objects use is followed.
    return std::nullopt;
  }
  if (!own && known_extension_object(object)) return std::nullopt;
  if (kind == "relation") {
    const std::string relkind = string_member(object, "kind");
    if (relkind == "f") return "reads the foreign table " + schema + "." + name;
    if (!own) {
      // What reading them may run is followed: a view's rule, a table's
      // indexes, statistics, partition key, children and checks, a row's
      // columns, an index's expressions and classes.
      if (relkind == "r" || relkind == "p" || relkind == "v" || relkind == "m" || relkind == "S" || relkind == "c" ||
          relkind == "i" || relkind == "I") {
        return std::nullopt;
      }
      return "reads " + described;
    }
    if (relkind == "v" && flag_of(object, "from_own")) return std::nullopt;
    if (catalog_relation_is_known(schema, name, flag_of(object, "from_own"))) return std::nullopt;
    return "reads " + schema + "." + name;
  }
  if (kind == "function") {
    if (!own) return "calls " + described + ", a function of this database's own";
    // The server's own immutable functions compute a value and nothing
    // else: those an index, a check or a partition key may hold.
    if (server_function_is_known(schema, name) || flag_of(object, "cast") || flag_of(object, "immutable")) {
      return std::nullopt;
    }
    return "calls " + schema + "." + name;
  }
  if (kind == "operator") {
    if (!own) return "uses " + described + ", an operator of this database's own";
    if (flag_of(object, "family_of_its_own")) {
      return "uses " + described + ", which an operator family of this database's own also holds";
    }
    return std::nullopt;
  }
  if (kind == "type") {
    if (flag_of(object, "family_of_its_own")) {
      return "orders or compares " + described + " with an operator class of this database's own";
    }
    if (own) return std::nullopt;
    // Enums, domains (their checks followed), composite types (their
    // columns' types followed) and arrays (their elements followed) hold no
    // code of their own; a base or range type's functions are the
    // database's.
    const std::string typtype = string_member(object, "kind");
    if (typtype == "e" || typtype == "d" || typtype == "c" || flag_of(object, "array")) return std::nullopt;
    return "uses " + described + ", a type of this database's own";
  }
  if (kind == "opclass") {
    // An index's, a partition key's or a range's: the planner and the
    // executor call its functions.
    if (!own) return "uses " + described + ", an operator class of this database's own";
    if (flag_of(object, "family_of_its_own")) {
      return "uses " + described + ", whose operator family holds operators or functions of this database's own";
    }
    return std::nullopt;
  }
  if (kind == "access method" && !own) return "uses " + described + ", an access method of this database's own";
  if (own) return std::nullopt;
  return "uses " + described + ", which this database defines";
}

// The kinds of part a printed tree of a read may hold: a query and what it
// is made of (a newer server keeps a relation's permissions beside it), and
// the expressions a read's analysis makes. A cursor's declaration holds its
// query. Anything else (XMLTABLE's table function, an XML expression, a row
// lock, a part of a write) is not read.
constexpr std::string_view kPrintedNodes[] = {
    "QUERY", "RANGETBLENTRY", "RTEPERMISSIONINFO", "RANGETBLREF", "RANGETBLFUNCTION", "TABLESAMPLECLAUSE",
    "FROMEXPR", "JOINEXPR", "ALIAS", "TARGETENTRY", "SORTGROUPCLAUSE", "GROUPINGSET", "WINDOWCLAUSE", "COMMONTABLEEXPR",
    "SETOPERATIONSTMT", "VAR", "CONST", "PARAM", "AGGREF", "GROUPINGFUNC", "WINDOWFUNC", "SUBSCRIPTINGREF",
    "FUNCEXPR", "OPEXPR", "DISTINCTEXPR", "NULLIFEXPR", "SCALARARRAYOPEXPR", "BOOLEXPR", "SUBLINK", "FIELDSELECT",
    "RELABELTYPE", "COERCEVIAIO", "ARRAYCOERCEEXPR", "CONVERTROWTYPEEXPR", "COLLATEEXPR", "CASEEXPR", "CASEWHEN",
    "CASETESTEXPR", "ARRAYEXPR", "ROWEXPR", "ROWCOMPAREEXPR", "COALESCEEXPR", "MINMAXEXPR", "SQLVALUEFUNCTION",
    "NULLTEST", "BOOLEANTEST", "COERCETODOMAIN", "COERCETODOMAINVALUE", "DECLARECURSORSTMT"};

// The fields of those parts that hold an object's number (alone, or a list
// of them), by the catalog it is in. Collations, roles and constraints
// (what a GROUP BY relies on) hold no code; an operator's function is the
// operator's own, judged with it.
struct PrintedField {
  std::string_view name;
  std::string_view catalog;
};
constexpr PrintedField kPrintedObjectFields[] = {
    {"relid", "pg_class"},
    {"funcid", "pg_proc"}, {"aggfnoid", "pg_proc"}, {"winfnoid", "pg_proc"}, {"tsmhandler", "pg_proc"},
    {"hashfuncid", "pg_proc"}, {"negfuncid", "pg_proc"},
    {"startInRangeFunc", "pg_proc"}, {"endInRangeFunc", "pg_proc"},
    {"opno", "pg_operator"}, {"eqop", "pg_operator"}, {"sortop", "pg_operator"}, {"opnos", "pg_operator"},
    {"opfamilies", "pg_opfamily"},
    {"vartype", "pg_type"}, {"consttype", "pg_type"}, {"paramtype", "pg_type"}, {"resulttype", "pg_type"},
    {"funcresulttype", "pg_type"}, {"opresulttype", "pg_type"}, {"aggtype", "pg_type"},
    {"aggtranstype", "pg_type"}, {"aggargtypes", "pg_type"}, {"wintype", "pg_type"}, {"minmaxtype", "pg_type"},
    {"coalescetype", "pg_type"}, {"casetype", "pg_type"}, {"row_typeid", "pg_type"}, {"array_typeid", "pg_type"},
    {"element_typeid", "pg_type"}, {"typeId", "pg_type"}, {"colTypes", "pg_type"}, {"coltypes", "pg_type"},
    {"funccoltypes", "pg_type"}, {"ctecoltypes", "pg_type"}, {"refcontainertype", "pg_type"},
    {"refelemtype", "pg_type"}, {"refrestype", "pg_type"}};

constexpr std::size_t kMaxPrintedDepth = 1000;

// Reads the server's printed node trees: words apart at blanks, a backslash
// keeps the character after it in the word, and braces and parentheses not
// escaped stand alone. A part is {KIND :field value ...}; a value is a
// word, a part, or a list in parentheses (of parts, or of words after an
// o, i, b or x); a constant's value is its length and its bytes in brackets.
class PrintedTreeReader {
 public:
  explicit PrintedTreeReader(std::string_view text) : text_(text) {}

  PrintedTree read() {
    PrintedTree tree;
    // The server breaks the printed tree into lines at blanks, and inside a
    // word only when a line of 78 characters holds no blank: there an
    // escaped character may lose its backslash to the line's end.
    std::size_t start = 0;
    while (start < text_.size()) {
      const std::size_t end = std::min(text_.find('\n', start), text_.size());
      const std::string_view line = text_.substr(start, end - start);
      if (line.size() >= 60 && line.find(' ', 1) == std::string_view::npos) {
        tree.refusal = "could not be read with certainty (a name in it is too long)";
        return tree;
      }
      start = end + 1;
    }
    next();
    if (word_ != "{" || !node(0) || !failure_.empty()) {
      tree.refusal = failure_.empty() ? "could not be read" : failure_;
      return tree;
    }
    next();
    if (!word_.empty() || at_ < text_.size()) {
      tree.refusal = "could not be read";
      return tree;
    }
    std::sort(objects_.begin(), objects_.end());
    objects_.erase(std::unique(objects_.begin(), objects_.end()), objects_.end());
    if (objects_.size() > kMaxObjects) {
      tree.refusal = "uses too much to judge";
      return tree;
    }
    tree.objects = std::move(objects_);
    return tree;
  }

 private:
  // The next word into word_ (empty at the end); `structural` whether it
  // is an unescaped brace or parenthesis.
  void next() {
    word_.clear();
    structural_ = false;
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t')) ++at_;
    if (at_ >= text_.size()) return;
    const char c = text_[at_];
    if (c == '{' || c == '}' || c == '(' || c == ')') {
      word_ = std::string(1, c);
      structural_ = true;
      ++at_;
      return;
    }
    while (at_ < text_.size()) {
      const char d = text_[at_];
      if (d == ' ' || d == '\n' || d == '\t' || d == '{' || d == '}' || d == '(' || d == ')') break;
      if (d == '\\' && at_ + 1 < text_.size()) ++at_;
      word_ += text_[at_++];
    }
  }

  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  static bool digits(std::string_view word) {
    return !word.empty() && word.size() <= 10 && word.find_first_not_of("0123456789") == std::string_view::npos;
  }

  void record(std::string_view catalog, const std::string& number) {
    if (number != "0") objects_.emplace_back(std::string(catalog), number);
  }

  // After its opening brace: the kind, then fields up to the closing one.
  bool node(std::size_t depth) {
    if (depth > kMaxPrintedDepth) return fail("nests too deep to judge");
    next();
    if (structural_ ||
        std::find(std::begin(kPrintedNodes), std::end(kPrintedNodes), word_) == std::end(kPrintedNodes)) {
      return fail(word_.empty() ? "could not be read"
                                : "holds a part (" + word_ + ") that is not judged without a definition on the server");
    }
    for (next(); !(structural_ && word_ == "}"); next()) {
      // A field's name stands where a field starts, so a name written in
      // the statement (a column's alias) is never read as one.
      if (structural_ || word_.size() < 2 || word_[0] != ':') return fail("could not be read");
      const std::string field = word_.substr(1);
      const auto object_field = std::find_if(std::begin(kPrintedObjectFields), std::end(kPrintedObjectFields),
                                             [&](const PrintedField& known) { return known.name == field; });
      next();
      if (field == "constvalue" && !structural_ && word_ != "<>") {
        // Its length, then its bytes in brackets.
        if (!digits(word_)) return fail("could not be read");
        next();
        if (word_ != "[") return fail("could not be read");
        for (next(); word_ != "]"; next()) {
          if (structural_ || word_.empty()) return fail("could not be read");
        }
        continue;
      }
      if (object_field != std::end(kPrintedObjectFields)) {
        if (!structural_ && digits(word_)) {
          record(object_field->catalog, word_);
          continue;
        }
        if (!structural_ && word_ == "<>") continue;
        if (!(structural_ && word_ == "(")) return fail("could not be read");
        next();
        if (structural_ || word_ != "o") return fail("could not be read");
        for (next(); !(structural_ && word_ == ")"); next()) {
          if (structural_ || !digits(word_)) return fail("could not be read");
          record(object_field->catalog, word_);
        }
        continue;
      }
      if (!value(depth)) return false;
    }
    return true;
  }

  // The value that starts at word_.
  bool value(std::size_t depth) {
    if (word_.empty()) return fail("could not be read");
    // The server prints a part it has no printing for as a question mark.
    if (!structural_ && word_ == "?") return fail("holds a part that could not be printed, so it is not judged");
    if (!structural_) return true;
    if (word_ == "{") return node(depth + 1);
    if (word_ != "(") return fail("could not be read");
    // Its items: parts, words, or lists (a VALUES list's rows).
    if (depth > kMaxPrintedDepth) return fail("nests too deep to judge");
    for (next(); !(structural_ && word_ == ")"); next()) {
      if (word_.empty() || (structural_ && word_ == "}")) return fail("could not be read");
      if (!value(depth + 1)) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string word_;
  bool structural_ = false;
  std::string failure_;
  std::vector<std::pair<std::string, std::string>> objects_;
};

}  // namespace

std::string_view literal_types_query() {
  static const std::string query = [] {
    std::string text(kLiteralTypes);
    expand_placeholders(text);
    return text;
  }();
  return query;
}

std::string_view literal_types_start_query() {
  static const std::string query = [] {
    std::string text(kLiteralTypesStart);
    expand_placeholders(text);
    return text;
  }();
  return query;
}

std::string names_parameter(const std::vector<std::string>& names) {
  std::string value = "{";
  for (const std::string& name : names) {
    if (value.size() > 1) value += ',';
    value += '"';
    for (const char c : name) {
      if (c == '"' || c == '\\') value += '\\';
      value += c;
    }
    value += '"';
  }
  return value + "}";
}

std::string judged_view_statement(std::string_view statement, const std::vector<std::uint32_t>& column_types) {
  if (column_types.empty()) {
    return "CREATE TEMPORARY VIEW morvane_judged AS SELECT FROM (\n" + std::string(statement) + "\n) AS judged";
  }
  std::string names;
  std::string columns;
  for (std::size_t column = 0; column < column_types.size(); ++column) {
    const std::string name = "c" + std::to_string(column + 1);
    names += (column == 0 ? "" : ", ") + name;
    columns += (column == 0 ? "judged." : ", judged.") + name;
    // A view's column cannot be of a pseudo-type; its text is the same.
    if (std::find(std::begin(kPseudoTypes), std::end(kPseudoTypes), column_types[column]) != std::end(kPseudoTypes)) {
      columns += "::pg_catalog.text";
    }
  }
  // New lines around the read: a `--` comment at its end ends there.
  return "CREATE TEMPORARY VIEW morvane_judged (" + names + ") AS SELECT " + columns + " FROM (\n" +
         std::string(statement) + "\n) AS judged (" + names + ")";
}

std::string_view lock_judged_view_statement() { return "LOCK TABLE pg_temp.morvane_judged IN ACCESS SHARE MODE"; }

std::string judged_read_statement(std::string_view explain) {
  return std::string(explain) + "SELECT * FROM pg_temp.morvane_judged";
}

std::string_view uses_query() {
  static const std::string query = build_uses_query();
  return query;
}

std::string_view print_analysis_statement() {
  return "SET LOCAL debug_print_parse = on; SET LOCAL debug_pretty_print = off; "
         "SET LOCAL client_min_messages = log";
}

std::string_view stop_printing_analysis_statement() {
  return "SET LOCAL debug_print_parse TO DEFAULT; SET LOCAL debug_pretty_print TO DEFAULT; "
         "SET LOCAL client_min_messages TO DEFAULT";
}

PrintedTree read_printed_tree(std::string_view detail) { return PrintedTreeReader(detail).read(); }

std::string_view printed_uses_query() {
  static const std::string query = [] {
    std::string text(kWalk);
    // No view was made: no rule is the judged one, nothing is the judged
    // view, and every object of the tree is used by the statement itself:
    // the catalogs' numbers ($1) beside the objects' ($2), in turn.
    replace_all(text, "{judged_rules}", "SELECT '0'::pg_catalog.oid AS rule");
    replace_all(text, "{seed}",
                "SELECT s.classid, s.objid, false, true\n"
                "  FROM ROWS FROM (pg_catalog.unnest($1::pg_catalog.oid[]), pg_catalog.unnest($2::pg_catalog.oid[]))\n"
                "    AS s(classid, objid)");
    replace_all(text, "{is_judged}", "false");
    replace_all(text, "{look}", look_over("found.rels", "found.types", "found.ops", "found.opclasses"));
    expand_placeholders(text);
    return text;
  }();
  return query;
}

std::vector<std::string> printed_uses_parameters(const PrintedTree& tree) {
  std::string catalogs = "{";
  std::string objects = "{";
  for (const auto& [catalog, number] : tree.objects) {
    const auto known = std::find_if(std::begin(kCatalogNumbers), std::end(kCatalogNumbers),
                                    [&](const CatalogNumber& each) { return each.name == catalog; });
    if (catalogs.size() > 1) {
      catalogs += ',';
      objects += ',';
    }
    // A catalog not known by its number is no number: the walk then fails.
    catalogs += known != std::end(kCatalogNumbers) ? std::string(known->number) : "unknown";
    objects += number;
  }
  return {catalogs + "}", objects + "}"};
}

UsesJudgement judge_uses(std::string_view answer_json) {
  UsesJudgement judgement;
  if (answer_json.size() > kMaxUsesBytes) {
    judgement.refusal = "uses too much to judge";
    return judgement;
  }
  // A database in SQL_ASCII may give names that are not UTF-8.
  const OrderedJson answer = OrderedJson::parse(to_valid_utf8(answer_json), nullptr, false);
  const auto objects = answer.is_object() ? answer.find("objects") : answer.end();
  if (!answer.is_object() || objects == answer.end() || !objects->is_array()) {
    judgement.refusal = "could not be read";
    return judgement;
  }
  if (objects->size() > kMaxObjects) {
    judgement.refusal = "uses too much to judge";
    return judgement;
  }
  for (const auto& object : *objects) {
    if (!object.is_object()) {
      judgement.refusal = "could not be read";
      return judgement;
    }
    if (auto reason = refusal_of(object)) {
      judgement.refusal = std::move(reason);
      return judgement;
    }
  }
  judgement.may_bound_temp_files = flag_of(answer, "temp_file_limit");
  // The look, over the objects found, as its own statement: each number
  // the server gave, as digits.
  const auto look = answer.find("look");
  if (look == answer.end() || !look->is_string()) {
    judgement.refusal = "could not be read";
    return judgement;
  }
  std::string rels;
  std::string types;
  std::string ops;
  std::string opclasses;
  for (const auto& object : *objects) {
    const auto kind = object.find("class");
    const auto oid = object.find("oid");
    if (kind == object.end() || !kind->is_string() || oid == object.end()) continue;
    // The server writes an oid as a string of digits.
    std::string digits = oid->is_number_unsigned() ? std::to_string(oid->get<std::uint64_t>())
                         : oid->is_string()        ? oid->get<std::string>()
                                                   : std::string();
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      judgement.refusal = "could not be read";
      return judgement;
    }
    const std::string& name = kind->get_ref<const std::string&>();
    std::string* into = name == "relation" ? &rels
                        : name == "type"   ? &types
                        : name == "operator" ? &ops
                        : name == "opclass"  ? &opclasses
                                             : nullptr;
    if (into == nullptr) continue;
    if (!into->empty()) *into += ',';
    *into += digits;
  }
  auto array = [](const std::string& oids) { return "'{" + oids + "}'::pg_catalog.oid[]"; };
  std::vector<std::string_view> empty;
  for (const auto& [over, oids] : {std::pair<std::string_view, const std::string*>{"{rels}", &rels},
                                   {"{types}", &types}, {"{ops}", &ops}, {"{opclasses}", &opclasses}}) {
    if (oids->empty()) empty.push_back(over);
  }
  judgement.look = "SELECT " + look_over(array(rels), array(types), array(ops), array(opclasses), empty);
  expand_placeholders(judgement.look);
  judgement.looked = look->get<std::string>();
  return judgement;
}

}  // namespace morvane::worker::tools
