#include "families/sql/tools/postgresql_uses.h"

#include <string>

#include "common/json.h"
#include "common/utf8.h"
#include "families/sql/tools/postgresql_read_rules.h"

namespace morvane::worker::tools {

namespace {

// Objects of the server's own have the numbers initdb gave them, below the
// first one it leaves to a database's own definitions; an object a superuser
// later put into pg_catalog has a larger one and is the database's own.
//
// What is followed from the judged view: the objects each record uses
// (pg_depend), from a rule, a policy, a domain's check and a type; those of a
// view or a composite type's relation (its columns' types), not a table's;
// none from a function or an operator, which are judged themselves. A view
// leads to its rule, a table with row security to its policies, a table to
// its inheritance children, a domain to its checks. A rule's, a policy's or a
// check's stored tree also names what the record leaves out because the
// server pins it (its own functions, operators and catalog tables): the
// calls, operators, sort and group operators, relations and value types in
// it. `from_own`: the object was reached from one of the server's own.
constexpr std::string_view kWalkHead = R"sql(WITH RECURSIVE reached(classid, objid, from_own) AS (
  SELECT 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid,
         'pg_temp.morvane_judged'::pg_catalog.regclass::pg_catalog.oid, false
  UNION
  SELECT used.classid, used.objid, used.from_own
  FROM reached r
  CROSS JOIN LATERAL (
    SELECT d.refclassid AS classid, d.refobjid AS objid,
           r.objid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid AS from_own
    FROM pg_catalog.pg_depend d
    WHERE d.classid OPERATOR(pg_catalog.=) r.classid AND d.objid OPERATOR(pg_catalog.=) r.objid
      AND d.deptype OPERATOR(pg_catalog.<>) 'e'::pg_catalog."char"
      AND r.classid OPERATOR(pg_catalog.<>) ALL (ARRAY['pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid,
                                                       'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid])
      AND (r.classid OPERATOR(pg_catalog.<>) 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid OR EXISTS (
        SELECT FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) r.objid
          AND c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['v'::pg_catalog."char", 'c'::pg_catalog."char"])))
)sql";

// The objects a reached one leads to without a record of its own in
// pg_depend: the rows of `source` whose `link` names an object of
// `from_class`, reached as objects of `to_class` by their `id`, when `also`
// holds.
struct LeadsTo {
  std::string_view from_class;
  std::string_view to_class;
  std::string_view source;
  std::string_view id;
  std::string_view link;
  std::string_view also;
};
constexpr LeadsTo kLeadsTo[] = {
    // A view to its rule.
    {"pg_class", "pg_rewrite", "pg_catalog.pg_rewrite w", "w.oid", "w.ev_class", ""},
    // A table with row security to its policies.
    {"pg_class", "pg_policy",
     "pg_catalog.pg_policy p JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) p.polrelid", "p.oid",
     "p.polrelid", "c.relrowsecurity"},
    // A table to its inheritance children.
    {"pg_class", "pg_class", "pg_catalog.pg_inherits i", "i.inhrelid", "i.inhparent", ""},
    // A domain to its checks.
    {"pg_type", "pg_constraint", "pg_catalog.pg_constraint k", "k.oid", "k.contypid", ""},
};

constexpr std::string_view kWalkTail = R"sql(    UNION ALL
    SELECT CASE m.key
             WHEN 'relid' THEN 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid
             WHEN 'funcid' THEN 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
             WHEN 'aggfnoid' THEN 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
             WHEN 'winfnoid' THEN 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
             WHEN 'tsmhandler' THEN 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
             WHEN 'opno' THEN 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid
             WHEN 'sortop' THEN 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid
             WHEN 'eqop' THEN 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid
             WHEN 'opnos' THEN 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid
             ELSE 'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid END,
           m.value::pg_catalog.oid, h.own
    FROM (
      SELECT w.ev_action::pg_catalog.text AS tree, w.oid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid AS own
      FROM pg_catalog.pg_rewrite w
      WHERE r.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_rewrite'::pg_catalog.regclass::pg_catalog.oid
        AND w.oid OPERATOR(pg_catalog.=) r.objid
      UNION ALL
      SELECT pg_catalog.concat(p.polqual::pg_catalog.text, ' ', p.polwithcheck::pg_catalog.text),
             p.oid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid
      FROM pg_catalog.pg_policy p
      WHERE r.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_policy'::pg_catalog.regclass::pg_catalog.oid
        AND p.oid OPERATOR(pg_catalog.=) r.objid
      UNION ALL
      SELECT k.conbin::pg_catalog.text, k.oid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid
      FROM pg_catalog.pg_constraint k
      WHERE r.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_constraint'::pg_catalog.regclass::pg_catalog.oid
        AND k.oid OPERATOR(pg_catalog.=) r.objid
    ) h
    CROSS JOIN LATERAL (
      SELECT pg_catalog.split_part(found[1], ' ', 1) AS key, pg_catalog.split_part(found[1], ' ', 2) AS value
      FROM pg_catalog.regexp_matches(h.tree, ':([a-z]+ [0-9]+)', 'g') found
      UNION ALL
      -- A row comparison's operators, listed: split without a pattern,
      -- which the server's regular expressions would make slow.
      SELECT 'opnos', each
      FROM pg_catalog.string_to_table(h.tree, ':opnos (o ') WITH ORDINALITY AS piece(text, at),
           pg_catalog.string_to_table(pg_catalog.split_part(piece.text, ')', 1), ' ') each
      WHERE piece.at OPERATOR(pg_catalog.>) '1'::pg_catalog.int8
    ) m
    WHERE m.key OPERATOR(pg_catalog.=) ANY (ARRAY['relid', 'funcid', 'aggfnoid', 'winfnoid', 'tsmhandler', 'opno',
      'sortop', 'eqop', 'opnos', 'consttype', 'resulttype', 'minmaxtype', 'vartype']::pg_catalog.text[])
  ) used
)
SELECT pg_catalog.json_build_object(
  'temp_file_limit', pg_catalog.has_parameter_privilege('temp_file_limit', 'SET'),
  'objects', (SELECT pg_catalog.json_agg(pg_catalog.json_build_object(
    'class', CASE r.classid
               WHEN 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid THEN 'relation'
               WHEN 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid THEN 'function'
               WHEN 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid THEN 'operator'
               WHEN 'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid THEN 'type'
               WHEN 'pg_catalog.pg_namespace'::pg_catalog.regclass::pg_catalog.oid THEN 'schema'
               WHEN 'pg_catalog.pg_collation'::pg_catalog.regclass::pg_catalog.oid THEN 'collation'
               WHEN 'pg_catalog.pg_rewrite'::pg_catalog.regclass::pg_catalog.oid THEN 'rule'
               WHEN 'pg_catalog.pg_policy'::pg_catalog.regclass::pg_catalog.oid THEN 'policy'
               WHEN 'pg_catalog.pg_constraint'::pg_catalog.regclass::pg_catalog.oid THEN 'constraint'
               ELSE 'other' END,
    'judged', r.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid
              AND r.objid OPERATOR(pg_catalog.=) 'pg_temp.morvane_judged'::pg_catalog.regclass::pg_catalog.oid,
    'own', r.objid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid,
    'from_own', r.from_own,
    'schema', COALESCE(cn.nspname, pn.nspname, opn.nspname, tn.nspname),
    'name', COALESCE(c.relname, p.proname, op.oprname, t.typname),
    'kind', COALESCE(c.relkind, t.typtype),
    'array', t.typcategory OPERATOR(pg_catalog.=) 'A'::pg_catalog."char",
    'cast', EXISTS (SELECT FROM pg_catalog.pg_cast k WHERE k.castfunc OPERATOR(pg_catalog.=) p.oid
                      AND k.oid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid),
    'language', pl.lanname,
    'library', p.probin,
    'family_of_its_own', EXISTS (
      SELECT FROM pg_catalog.pg_amop a JOIN pg_catalog.pg_am m ON m.oid OPERATOR(pg_catalog.=) a.amopmethod
      WHERE a.amopopr OPERATOR(pg_catalog.=) op.oid
        AND a.amopfamily OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
        AND m.amname OPERATOR(pg_catalog.=) ANY (ARRAY['btree'::pg_catalog.name, 'hash'::pg_catalog.name]))
      OR EXISTS (
      SELECT FROM pg_catalog.pg_opclass o JOIN pg_catalog.pg_am m ON m.oid OPERATOR(pg_catalog.=) o.opcmethod
      WHERE o.opcintype OPERATOR(pg_catalog.=) t.oid AND o.opcdefault
        AND o.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
        AND m.amname OPERATOR(pg_catalog.=) ANY (ARRAY['btree'::pg_catalog.name, 'hash'::pg_catalog.name])),
    'extension', (SELECT e.extname FROM pg_catalog.pg_depend x JOIN pg_catalog.pg_extension e
                    ON e.oid OPERATOR(pg_catalog.=) x.refobjid
                  WHERE x.classid OPERATOR(pg_catalog.=) r.classid AND x.objid OPERATOR(pg_catalog.=) r.objid
                    AND x.refclassid OPERATOR(pg_catalog.=)
                      'pg_catalog.pg_extension'::pg_catalog.regclass::pg_catalog.oid
                    AND x.deptype OPERATOR(pg_catalog.=) 'e'::pg_catalog."char" LIMIT 1),
    'described', pg_catalog.pg_describe_object(r.classid, r.objid, 0))
    ORDER BY r.classid, r.objid, r.from_own)
  FROM (SELECT DISTINCT classid, objid, from_own FROM reached LIMIT 5001) r
  LEFT JOIN pg_catalog.pg_class c
    ON r.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid
      AND c.oid OPERATOR(pg_catalog.=) r.objid
  LEFT JOIN pg_catalog.pg_namespace cn ON cn.oid OPERATOR(pg_catalog.=) c.relnamespace
  LEFT JOIN pg_catalog.pg_proc p
    ON r.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
      AND p.oid OPERATOR(pg_catalog.=) r.objid
  LEFT JOIN pg_catalog.pg_namespace pn ON pn.oid OPERATOR(pg_catalog.=) p.pronamespace
  LEFT JOIN pg_catalog.pg_language pl ON pl.oid OPERATOR(pg_catalog.=) p.prolang
  LEFT JOIN pg_catalog.pg_operator op
    ON r.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid
      AND op.oid OPERATOR(pg_catalog.=) r.objid
  LEFT JOIN pg_catalog.pg_namespace opn ON opn.oid OPERATOR(pg_catalog.=) op.oprnamespace
  LEFT JOIN pg_catalog.pg_type t
    ON r.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid
      AND t.oid OPERATOR(pg_catalog.=) r.objid
  LEFT JOIN pg_catalog.pg_namespace tn ON tn.oid OPERATOR(pg_catalog.=) t.typnamespace)))sql";

std::string catalog_oid(std::string_view catalog) {
  return "'pg_catalog." + std::string(catalog) + "'::pg_catalog.regclass::pg_catalog.oid";
}

std::string build_uses_query() {
  std::string query(kWalkHead);
  for (const LeadsTo& step : kLeadsTo) {
    query += "    UNION ALL\n    SELECT " + catalog_oid(step.to_class) + ", " + std::string(step.id) +
             ",\n           r.objid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid\n    FROM " +
             std::string(step.source) + "\n    WHERE r.classid OPERATOR(pg_catalog.=) " + catalog_oid(step.from_class) +
             "\n      AND " + std::string(step.link) + " OPERATOR(pg_catalog.=) r.objid" +
             (step.also.empty() ? std::string() : " AND " + std::string(step.also)) + "\n";
  }
  query += kWalkTail;
  return query;
}

constexpr std::size_t kMaxObjects = 5000;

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
  if (kind == "schema" || kind == "collation" || kind == "rule" || kind == "policy" || kind == "constraint") {
    // Names and orderings hold no code; what rules, policies and checks
    // use is followed.
    return std::nullopt;
  }
  if (!own && known_extension_object(object)) return std::nullopt;
  if (kind == "relation") {
    const std::string relkind = string_member(object, "kind");
    if (relkind == "f") return "reads the foreign table " + schema + "." + name;
    if (!own) {
      if (relkind == "r" || relkind == "p" || relkind == "v" || relkind == "m" || relkind == "S" || relkind == "c") {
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
    if (server_function_is_known(schema, name) || flag_of(object, "cast")) return std::nullopt;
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
  if (own) return std::nullopt;
  return "uses " + described + ", which this database defines";
}

}  // namespace

std::string judged_view_statement(std::string_view statement) {
  // New lines around the read: a `--` comment at its end ends there.
  return "CREATE TEMPORARY VIEW morvane_judged AS SELECT 1 FROM (\n" + std::string(statement) + "\n) AS judged";
}

std::string_view drop_judged_view_statement() { return "DROP VIEW pg_temp.morvane_judged"; }

std::string_view uses_query() {
  static const std::string query = build_uses_query();
  return query;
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
  return judgement;
}

}  // namespace morvane::worker::tools
