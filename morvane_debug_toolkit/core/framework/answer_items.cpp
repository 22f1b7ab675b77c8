/*
 * Reads a vendor's JSON answer so that one long list in it never has to be held as a whole tree.
 * InPlaceScan walks the text once along an ItemsShape's path: members off the path are parsed into
 * a small tree, and the list's items are only measured. AnswerItems keeps the text and parses one
 * item at a time when for_each runs. Text the scan refuses is parsed whole instead, and the list
 * is moved out of the tree, so callers get the same AnswerItems either way. The api_body_text
 * overloads write a result body back out, streaming the items into the frame at the path.
 */
#include "core/framework/answer_items.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include <google/protobuf/stubs/strutil.h>

#include "common/json_scan.h"
#include "common/utf8.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/framework/task_results.h"
#include "core/utils/proto_utils.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

// The scan's depth bound as a signed count, so the depth left can drop below one at deep path
// levels and be refused.
constexpr int kMaxDepth = static_cast<int>(kMaxJsonDepth);

// The item a member of a path written "[N]" stands for: N, the list's item
// there; nothing for a member's name.
std::optional<std::size_t> path_index(const std::string& step) {
  // A step needs at least "[", a digit and "]", so "[]" and a bare name give nothing. For "[12]",
  // from_chars reads 12 and stops at the closing bracket.
  if (step.size() < 3 || step.front() != '[' || step.back() != ']') return std::nullopt;
  std::size_t index = 0;
  const char* end = step.data() + step.size() - 1;
  const auto [stop, error] = std::from_chars(step.data() + 1, end, index);
  // A stop short of the bracket ("[1a]"), a sign (from_chars refuses one for an unsigned type) or
  // a value past size_t gives nothing, so the step is taken as a name.
  if (error != std::errc() || stop != end) return std::nullopt;
  return index;
}

// Text the in-place reading does not take: the answer is read again whole,
// whose parser then fails with its own words or (for JSON of a form the
// scan is stricter about) gives the tree.
struct Refused {};

// The shape of an answer's text and where its list stands, read without a
// tree of it: members off the path are parsed into `rest` as they are
// found, the path's own followed, the list's items only measured.
class InPlaceScan {
 public:
  InPlaceScan(std::string_view text, const ItemsShape& shape) : text_(text), shape_(shape) {}

  // Reads the whole text; throws Refused.
  void read() {
    // Blanks are allowed around the one top-level value; anything else left over, such as a second
    // value, refuses the text.
    std::size_t at = json_blank_length(text_);
    at += value(at, 0, rest);
    at += json_blank_length(text_.substr(at));
    if (at != text_.size()) throw Refused();
  }

  // The answer without its list: members off the path are parsed, left-out members are absent, and
  // an empty array stands where the list was.
  Json rest;
  // Offset in the whole text of the list's opening bracket, which walk_items starts from; npos
  // while no list has been found.
  std::size_t list_at = std::string::npos;
  // Every item the list holds, counted before any cut to max_items.
  std::size_t listed = 0;
  bool has_list = false;

 private:
  // The length of the value at `at`, at `level` of the path, its rest
  // written to `into`. A member named twice counts as given last, as in a
  // parsed tree: each read of the path starts the list afresh.
  std::size_t value(std::size_t at, std::size_t level, Json& into) {
    // Reset on every read of a path value. A path member named twice therefore leaves only the
    // last one's list, and if that last one is not a list, no list is left.
    has_list = false;
    listed = 0;
    list_at = std::string::npos;
    const std::string_view here = text_.substr(at);
    // A value at `level` is nested inside level + 1 containers when it is
    // one itself.
    const int depth_left = kMaxDepth - static_cast<int>(level);
    // The end of the path reached on a list: the rest keeps an empty array there and the items are
    // only measured.
    if (level == shape_.path.size() && !here.empty() && here.front() == '[') {
      into = Json::array();
      return list(at, depth_left);
    }
    // A "[N]" step met on a list follows item N. A name step met on a list falls through, and the
    // list is parsed whole as a side value.
    if (level < shape_.path.size() && !here.empty() && here.front() == '[') {
      if (const auto index = path_index(shape_.path[level])) return element(at, level, *index, into);
    }
    // The path's end reached on something other than a list, or a path step met on a scalar, is
    // parsed whole, and has_list stays false.
    if (level == shape_.path.size() || here.empty() || here.front() != '{') return side(here, depth_left, into);
    // An object here is one more container level, so it is refused when no depth is left.
    if (depth_left < 1) throw Refused();
    into = Json::object();
    // Position just past "{" and its blanks; "{}" ends at once, leaving an empty object in the
    // rest.
    std::size_t pos = 1 + json_blank_length(here.substr(1));
    if (pos < here.size() && here[pos] == '}') return pos + 1;
    for (;;) {
      const std::size_t key_length = json_string_length(here.substr(pos));
      // A length of 0 means no string starts here, as when a member name is unquoted or a trailing
      // comma comes before "}".
      if (key_length == 0) throw Refused();
      std::string key;
      append_json_string_value(here.substr(pos, key_length), key);
      pos += key_length;
      pos += json_blank_length(here.substr(pos));
      if (pos >= here.size() || here[pos] != ':') throw Refused();
      ++pos;
      pos += json_blank_length(here.substr(pos));
      // The member on the path is followed one level down, with its offset made absolute for
      // text_. Its nested rest replaces any earlier member of the same name.
      if (key == shape_.path[level]) {
        Json nested;
        pos += value(at + pos, level + 1, nested);
        into[key] = std::move(nested);
      } else if (left_out(level, key)) {
        // A left-out member is only measured and skipped, so it never reaches the rest; the
        // measure still keeps it within the depth left.
        const std::size_t length = json_value_length(here.substr(pos), depth_left - 1);
        if (length == 0) throw Refused();
        pos += length;
      } else {
        // Any other member is parsed whole into the rest, with one level less depth because it
        // sits inside this object.
        pos += side(here.substr(pos), depth_left - 1, into[key]);
      }
      pos += json_blank_length(here.substr(pos));
      // After a member only "," or "}" may follow; running out of text first refuses the text.
      if (pos >= here.size()) throw Refused();
      if (here[pos] == '}') return pos + 1;
      if (here[pos] != ',') throw Refused();
      ++pos;
      pos += json_blank_length(here.substr(pos));
    }
  }

  // Whether the member `key` at `level` of the path is one the shape leaves out.
  bool left_out(std::size_t level, const std::string& key) const {
    // A left-out entry names a full member path. It matches only when it ends one level below this
    // one with this key and its earlier members equal the path's first members, so left-out
    // members are always siblings of a path step.
    for (const auto& member : shape_.left_out) {
      if (member.size() == level + 1 && member.back() == key &&
          std::equal(member.begin(), member.end() - 1, shape_.path.begin())) {
        return true;
      }
    }
    return false;
  }

  // A list on the path ("[N]"): its item `index` followed, the others
  // parsed whole.
  std::size_t element(std::size_t at, std::size_t level, std::size_t index, Json& into) {
    const std::string_view here = text_.substr(at);
    const int depth_left = kMaxDepth - static_cast<int>(level);
    if (depth_left < 1) throw Refused();
    // The rest keeps every item of this list, and only item `index` is read along the path. An
    // empty list, or an index past the last item, leaves has_list false.
    into = Json::array();
    std::size_t pos = 1 + json_blank_length(here.substr(1));
    if (pos < here.size() && here[pos] == ']') return pos + 1;
    for (std::size_t count = 0;; ++count) {
      Json item;
      if (count == index) {
        pos += value(at + pos, level + 1, item);
      } else {
        pos += side(here.substr(pos), depth_left - 1, item);
      }
      // Every item goes into the rest, the followed one included, so the rest keeps the list's
      // full frame around the nested list.
      into.push_back(std::move(item));
      pos += json_blank_length(here.substr(pos));
      if (pos >= here.size()) throw Refused();
      if (here[pos] == ']') return pos + 1;
      if (here[pos] != ',') throw Refused();
      ++pos;
      pos += json_blank_length(here.substr(pos));
    }
  }

  // A value off the path, parsed whole (a total, meta, warnings).
  static std::size_t side(std::string_view here, int depth_left, Json& into) {
    // The value is measured first within the depth bound and then parsed from exactly that span.
    // The parse's own exceptions are caught in scanned.
    const std::size_t length = json_value_length(here, depth_left);
    if (length == 0) throw Refused();
    into = parse_json_bounded(here.substr(0, length), nullptr, depth_left);
    return length;
  }

  // The list: its items measured and counted, none parsed.
  std::size_t list(std::size_t at, int depth_left) {
    if (depth_left < 1) throw Refused();
    const std::string_view here = text_.substr(at);
    // An empty list "[]" skips the loop with a count of 0 and still counts as a found list.
    std::size_t pos = 1 + json_blank_length(here.substr(1));
    std::size_t count = 0;
    if (pos >= here.size() || here[pos] != ']') {
      for (;;) {
        // Each item is measured with one level less depth, since it sits inside the list; no item
        // is parsed here.
        const std::size_t item = json_value_length(here.substr(pos), depth_left - 1);
        if (item == 0) throw Refused();
        ++count;
        pos += item;
        pos += json_blank_length(here.substr(pos));
        if (pos >= here.size()) throw Refused();
        if (here[pos] == ']') break;
        if (here[pos] != ',') throw Refused();
        ++pos;
        pos += json_blank_length(here.substr(pos));
      }
    }
    // These are set only once the closing bracket is reached; list_at is the offset of "[" in the
    // whole text.
    has_list = true;
    listed = count;
    list_at = at;
    return pos + 1;
  }

  std::string_view text_;
  const ItemsShape& shape_;
};

// The scan of `text`, or nothing when it refused the text.
std::optional<InPlaceScan> scanned(std::string_view text, const ItemsShape& shape) {
  // Text that is not valid UTF-8 never takes the in-place path and is left to the whole parse.
  if (!is_valid_utf8(text)) return std::nullopt;
  std::optional<InPlaceScan> scan(std::in_place, text, shape);
  // Every way the scan can give up ends in nothing, and callers then parse the text whole.
  try {
    scan->read();
  } catch (const Refused&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const JsonTooDeep&) {
    return std::nullopt;
  }
  return scan;
}

// The path's list in a tree, or nothing.
template <class Tree>
Tree* list_in(Tree& answer, const ItemsShape& shape) {
  // Follows the path through a tree the way the scan follows it through text: a "[N]" step indexes
  // an array and needs N in range, and any other step looks up an object member.
  Tree* here = &answer;
  for (const auto& key : shape.path) {
    if (const auto index = path_index(key)) {
      if (!here->is_array() || *index >= here->size()) return nullptr;
      here = &(*here)[*index];
      continue;
    }
    if (!here->is_object()) return nullptr;
    const auto found = here->find(key);
    if (found == here->end()) return nullptr;
    here = &*found;
  }
  // Only an array at the path's end counts; a scalar or object there gives nothing.
  return here->is_array() ? here : nullptr;
}

// Calls `visit` with the first `count` items of the list at `list_at` of
// `text`, which a scan measured, each parsed alone.
void walk_items(std::string_view text, std::size_t list_at, std::size_t count, int item_depth,
                const std::function<void(Json& item)>& visit) {
  // Starts just past the list's "[" and its blanks. The scan measured this same text, so item
  // lengths and separators fall where it found them.
  std::size_t pos = list_at + 1 + json_blank_length(text.substr(list_at + 1));
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t length = json_value_length(text.substr(pos), item_depth);
    // Each item becomes its own small tree and is visited before the next one is read.
    Json item = parse_json_bounded(text.substr(pos, length), nullptr, item_depth);
    visit(item);
    pos += length;
    pos += json_blank_length(text.substr(pos));
    // A comma is skipped when present; after the last item the loop ends by count.
    if (pos < text.size() && text[pos] == ',') ++pos;
    pos += json_blank_length(text.substr(pos));
  }
}

// The shape's left-out members taken out of a tree of the answer.
void drop_left_out(Json& answer, const ItemsShape& shape) {
  // Each left-out path is walked through object members only. A missing member, a non-object on
  // the way, or a "[N]" step on an array ends that entry with nothing erased.
  for (const auto& member : shape.left_out) {
    if (member.empty()) continue;
    Json* here = &answer;
    for (std::size_t level = 0; here != nullptr && level + 1 < member.size(); ++level) {
      const auto found = here->is_object() ? here->find(member[level]) : here->end();
      here = here->is_object() && found != here->end() ? &*found : nullptr;
    }
    // The last member is erased from its parent; an entry of one member erases it from the top
    // object.
    if (here != nullptr && here->is_object()) here->erase(member.back());
  }
}

// Items sit one level below the list, which is path.size() levels down. With a two-member path the
// items get kMaxDepth - 3, the bound list() measured them with.
int item_depth_of(const ItemsShape& shape) { return kMaxDepth - static_cast<int>(shape.path.size()) - 1; }

}  // namespace

struct AnswerItemsAccess {
  // An answer without a list: everything stays in rest and has_list keeps its default.
  static AnswerItems whole(Json answer) {
    AnswerItems items;
    items.rest_ = std::move(answer);
    return items;
  }

  static AnswerItems in_place(std::string text, InPlaceScan& scan, const ItemsShape& shape) {
    AnswerItems items;
    items.rest_ = std::move(scan.rest);
    items.has_list_ = scan.has_list;
    items.listed_ = scan.listed;
    // kept is the listed count cut to max_items: 250 listed with max_items 100 keeps 100, and only
    // those are parsed later.
    items.kept_ = std::min(scan.listed, shape.max_items);
    // The text is kept only when the scan found a list; otherwise everything is already in rest.
    if (scan.has_list) {
      items.list_at_ = scan.list_at;
      items.item_depth_ = item_depth_of(shape);
      items.text_ = std::move(text);
    }
    return items;
  }
};

AnswerItems AnswerItems::of_tree(Json answer, const ItemsShape& shape) {
  // Left-out members go before the list is looked up, so the rest carries none of them.
  drop_left_out(answer, shape);
  AnswerItems items;
  if (Json* list = list_in(answer, shape)) {
    // The list is moved out and an empty array is left in its place, so rest keeps the frame
    // around it, as the scan's rest does.
    items.has_list_ = true;
    items.tree_items_ = std::move(*list);
    *list = Json::array();
    items.listed_ = items.tree_items_.size();
    items.kept_ = std::min(items.listed_, shape.max_items);
  }
  items.rest_ = std::move(answer);
  return items;
}

// The items are handed out once: the in-place text is freed after one walk and the tree items are
// moved out before they are visited.
void AnswerItems::for_each(const std::function<void(Json& item)>& visit) {
  if (list_at_ != std::string::npos) {
    walk_items(text_, list_at_, kept_, item_depth_, visit);
    list_at_ = std::string::npos;
    // Swapping with an empty string frees the text's memory, which clear() alone may keep.
    std::string().swap(text_);
    return;
  }
  if (!tree_items_.is_array()) return;
  Json items = std::move(tree_items_);
  tree_items_ = Json();
  for (std::size_t index = 0; index < kept_ && index < items.size(); ++index) {
    Json item = std::move(items[index]);
    visit(item);
  }
}

Json AnswerItems::take_list() {
  Json list = Json::array();
  for_each([&list](Json& item) { list.push_back(std::move(item)); });
  return list;
}

Result<AnswerItems> read_answer_items(std::string body, const ItemsShape& shape) {
  // The in-place scan comes first; only text it refuses is parsed whole, and a parse failure comes
  // back as the Result's failure.
  if (auto scan = scanned(body, shape)) return AnswerItemsAccess::in_place(std::move(body), *scan, shape);
  auto parsed = http::parse_json(body);
  if (!parsed) return Failure{parsed.error()};
  // The body is freed as soon as the tree holds the answer.
  std::string().swap(body);
  return AnswerItems::of_tree(std::move(*parsed), shape);
}

AnswerItems vendor_items_or_throw(http::Response&& response, std::string_view vendor, std::string_view expected,
                                  const ItemsShape& shape, const std::function<bool(const Json&)>& shaped,
                                  std::initializer_list<long> statuses) {
  // A status outside `statuses` throws before the body is looked at.
  if (std::find(statuses.begin(), statuses.end(), response.status) == statuses.end()) {
    throw ToolkitError(vendor_unexpected_answer_text(vendor, response, expected));
  }
  if (auto scan = scanned(response.body, shape)) {
    // A scanned answer without the list, or one whose rest fails `shaped`, is an unexpected
    // answer. `shaped` sees only the rest, with an empty array where the list stood.
    if (!scan->has_list || (shaped && !shaped(scan->rest))) {
      throw ToolkitError(vendor_unexpected_answer_text(vendor, response, expected));
    }
    return AnswerItemsAccess::in_place(std::move(response.body), *scan, shape);
  }
  // Text the scan does not take is read whole, failing with the parser's
  // words as every vendor answer does.
  Json answer = vendor_answer_or_throw(
      response, vendor, expected,
      [&](const Json& whole) { return list_in(whole, shape) != nullptr && (!shaped || shaped(whole)); },
      statuses);
  std::string().swap(response.body);
  return AnswerItems::of_tree(std::move(answer), shape);
}

AnswerItems vendor_items_or_whole(http::Response&& response, std::string_view vendor, std::string_view expected,
                                  const ItemsShape& shape, const std::function<bool(const Json&)>& shaped,
                                  std::initializer_list<long> statuses) {
  // A status outside `statuses` skips the scan and is left to vendor_answer_or_throw, given the
  // same statuses.
  if (std::find(statuses.begin(), statuses.end(), response.status) != statuses.end()) {
    if (auto scan = scanned(response.body, shape); scan && scan->has_list && (!shaped || shaped(scan->rest))) {
      return AnswerItemsAccess::in_place(std::move(response.body), *scan, shape);
    }
  }
  // Without a shape check any JSON answer is the vendor's.
  const std::function<bool(const Json&)> any = [](const Json&) { return true; };
  // Here a missing list is not a failure: of_tree then gives has_list false with the whole answer
  // in rest.
  Json answer = vendor_answer_or_throw(response, vendor, expected, shaped ? shaped : any, statuses);
  std::string().swap(response.body);
  return AnswerItems::of_tree(std::move(answer), shape);
}

AnswerItems vendor_items_or_whole(http::Response&& response, std::string_view vendor, std::string_view expected,
                                  const std::vector<ItemsShape>& shapes, std::size_t& shape_read,
                                  const std::function<bool(const Json&)>& shaped,
                                  std::initializer_list<long> statuses) {
  if (std::find(statuses.begin(), statuses.end(), response.status) != statuses.end()) {
    // Shapes are tried in order and shape_read tells the caller which one matched. A refused scan
    // ends the tries, while a scan that finds no list or fails `shaped` moves on to the next
    // shape.
    for (shape_read = 0; shape_read < shapes.size(); ++shape_read) {
      auto scan = scanned(response.body, shapes[shape_read]);
      if (!scan) break;
      if (scan->has_list && (!shaped || shaped(scan->rest))) {
        return AnswerItemsAccess::in_place(std::move(response.body), *scan, shapes[shape_read]);
      }
    }
  }
  const std::function<bool(const Json&)> any = [](const Json&) { return true; };
  Json answer = vendor_answer_or_throw(response, vendor, expected, shaped ? shaped : any, statuses);
  std::string().swap(response.body);
  // In the tree the first shape whose list is present wins; shape_read ends equal to shapes.size()
  // when none is present.
  for (shape_read = 0; shape_read < shapes.size(); ++shape_read) {
    if (list_in(answer, shapes[shape_read]) != nullptr) return AnswerItems::of_tree(std::move(answer), shapes[shape_read]);
  }
  // When no shape matches, the last shape's left-out members are still dropped and the answer
  // comes back whole, without a list.
  if (!shapes.empty()) drop_left_out(answer, shapes.back());
  return AnswerItemsAccess::whole(std::move(answer));
}

void for_each_json_item(std::string_view list_text, const std::function<void(Json& item)>& visit) {
  const ItemsShape shape;
  const auto scan = scanned(list_text, shape);
  if (!scan || !scan->has_list) throw ToolkitError("A list written as text is not a JSON list");
  // All listed items are walked, not only the kept ones, since listed and not kept is passed.
  walk_items(list_text, scan->list_at, scan->listed, item_depth_of(shape), visit);
}

void append_json_text_form(std::string& out, const Json& value) {
  const auto append_text = [&out](const std::string& text) {
    // A string that append_ascii_json_string turns down is written again after to_valid_utf8 has
    // replaced its ill-formed parts with U+FFFD.
    if (!append_ascii_json_string(out, text)) append_ascii_json_string(out, to_valid_utf8(text));
  };
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_text(key);
        out += ": ";
        append_json_text_form(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_json_text_form(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_text(value.get_ref<const std::string&>());
      return;
    // Binary and discarded values have no JSON text and are written as null.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
    default:
      // Numbers, booleans and null are written as dump writes them: compact, ASCII only, with bad
      // UTF-8 replaced.
      out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

namespace {

// A body's text, written in pieces (PiecedText).
class BodyWriter {
 public:
  std::string& out() { return text_.out(); }

  // `value` as a Struct value at `depth` reads (see api_body_text).
  void value(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object:
      case Json::value_t::array:
        // Containers nested past kMaxStructDepth are written as one JSON string holding their
        // compact dump, not as nested values.
        if (depth > kMaxStructDepth) {
          text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
        } else if (value.is_object()) {
          out() += '{';
          bool first = true;
          for (const auto& [key, member] : value.items()) {
            out() += first ? "" : ", ";
            first = false;
            text(key);
            out() += ": ";
            this->value(member, depth + 1);
          }
          out() += '}';
        } else {
          out() += '[';
          bool first = true;
          for (const auto& item : value) {
            out() += first ? "" : ", ";
            first = false;
            this->value(item, depth + 1);
          }
          out() += ']';
        }
        return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        // Every number, integers too, goes through double, as a protobuf Struct's numbers are
        // doubles.
        number(value.get<double>());
        return;
      case Json::value_t::string:
        text(value.get_ref<const std::string&>());
        return;
      case Json::value_t::boolean:
        out() += value.get<bool>() ? "true" : "false";
        return;
      default:
        out() += "null";
    }
  }

  // A number as the result's JSON reads it: printed as protobuf prints a
  // Struct's number, then read as JSON (12.0 reads as 12).
  void number(double value) {
    const std::string printed = google::protobuf::SimpleDtoa(value);
    // A printing made only of digits and a minus is already JSON and goes out as printed.
    if (printed.find_first_not_of("-0123456789") == std::string::npos) {
      out() += printed;
    } else {
      // Other printings, with a point or an exponent, are read back and dumped, so the number
      // takes the form the JSON library writes.
      const Json read = Json::parse(printed, nullptr, false);
      if (read.is_discarded()) {
        text(printed);  // "inf", "nan": protobuf prints them as strings
      } else {
        out() += read.dump();
      }
    }
  }

  void text(const std::string& text) {
    std::string& out = this->out();
    if (!append_ascii_json_string(out, text)) append_ascii_json_string(out, to_valid_utf8(text));
  }

  JsonTextBytes take() { return text_.take(); }

 private:
  PiecedText text_;
};

// Writes `node` (at `depth`) with the items `items` gives in place of the
// list at the rest of `path`.
void write_with_items(BodyWriter& writer, const Json& node, int depth, std::span<const std::string> path,
                      const ItemsWalk& items, const std::function<bool(Json& item)>& shape_item) {
  // At the path's end the list is written from `items` and the node here is ignored. A shape_item
  // that answers false drops an item, and commas go only between items written.
  if (path.empty()) {
    writer.out() += '[';
    bool first = true;
    items([&](Json& item) {
      if (shape_item && !shape_item(item)) return;
      writer.out() += first ? "" : ", ";
      first = false;
      writer.value(item, depth + 1);
    });
    writer.out() += ']';
    return;
  }
  // A "[N]" step on an array writes every element and follows only item N; a step on anything else
  // is taken as an object member's name.
  if (const auto index = path_index(path.front()); index && node.is_array()) {
    writer.out() += '[';
    for (std::size_t at = 0; at < node.size(); ++at) {
      writer.out() += at == 0 ? "" : ", ";
      if (at == *index) {
        write_with_items(writer, node[at], depth + 1, path.subspan(1), items, shape_item);
      } else {
        writer.value(node[at], depth + 1);
      }
    }
    writer.out() += ']';
    return;
  }
  writer.out() += '{';
  bool first = true;
  for (const auto& [key, member] : node.items()) {
    writer.out() += first ? "" : ", ";
    first = false;
    writer.text(key);
    writer.out() += ": ";
    // Only the member named by the step carries the items. If no member has that name, the items
    // are never visited and the body has no list.
    if (key == path.front()) {
      write_with_items(writer, member, depth + 1, path.subspan(1), items, shape_item);
    } else {
      writer.value(member, depth + 1);
    }
  }
  writer.out() += '}';
}

}  // namespace

JsonTextBytes api_body_text(const Json& body) {
  BodyWriter writer;
  // An object is written as it stands at depth 1; anything else is wrapped as {"data": ...}, one
  // level deeper.
  if (body.is_object()) {
    writer.value(body, 1);
  } else {
    writer.out() += "{\"data\": ";
    writer.value(body, 2);
    writer.out() += '}';
  }
  return writer.take();
}

JsonTextBytes api_body_text(AnswerItems& answer, const ItemsShape& shape,
                            const std::function<bool(Json& item)>& shape_item, std::string_view list_member) {
  // Without a list the rest is the whole answer and is written alone.
  if (!answer.has_list()) return api_body_text(answer.rest());
  const ItemsWalk items = [&answer](const std::function<void(Json& item)>& visit) { answer.for_each(visit); };
  BodyWriter writer;
  // A list at the top of the answer has no frame, so it goes under `list_member` at depth 2, like
  // the data wrapper.
  if (shape.path.empty()) {
    writer.out() += '{';
    writer.text(std::string(list_member));
    writer.out() += ": ";
    write_with_items(writer, Json(), 2, {}, items, shape_item);
    writer.out() += '}';
  } else {
    // Otherwise the rest is the frame, and its empty array at the path is filled from the items.
    write_with_items(writer, answer.rest(), 1, shape.path, items, shape_item);
  }
  return writer.take();
}

JsonTextBytes api_body_text(AnswerItems& answer, const Json& frame, const std::vector<std::string>& path,
                            const std::function<bool(Json& item)>& shape_item) {
  return api_body_text(
      frame, path, [&answer](const std::function<void(Json& item)>& visit) { answer.for_each(visit); }, shape_item);
}

JsonTextBytes api_body_text(std::span<AnswerItems> answers, const Json& frame, const std::vector<std::string>& path,
                            const std::function<bool(Json& item)>& shape_item) {
  return api_body_text(
      frame, path,
      [answers](const std::function<void(Json& item)>& visit) {
        // The items of every answer go in order into one list, and each answer's items are used up
        // as they are written.
        for (AnswerItems& answer : answers) answer.for_each(visit);
      },
      shape_item);
}

JsonTextBytes api_body_text(const Json& frame, const std::vector<std::string>& path, const ItemsWalk& items,
                            const std::function<bool(Json& item)>& shape_item) {
  BodyWriter writer;
  // Without a path or an object frame, the items alone are written under "data".
  if (path.empty() || !frame.is_object()) {
    writer.out() += "{\"data\": ";
    write_with_items(writer, Json(), 2, {}, items, shape_item);
    writer.out() += '}';
  } else {
    write_with_items(writer, frame, 1, path, items, shape_item);
  }
  return writer.take();
}

// For kept 100, listed 250 and what "issues" this gives "the answer listed 250 issues; the first
// 100 are returned".
std::string items_cut_text(std::size_t kept, std::size_t listed, std::string_view what) {
  return "the answer listed " + std::to_string(listed) + " " + std::string(what) + "; the first " +
         std::to_string(kept) + " are returned";
}

}  // namespace morvane::toolkit
