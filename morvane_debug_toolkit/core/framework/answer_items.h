// A vendor's answer that lists items, read in place: the answer's text is
// kept as it came and its list is walked one item at a time, each item
// parsed alone and let go once it is shaped. No tree of the whole answer is
// ever made beside its text; what the answer says around its list (a total,
// a next page's mark, meta, warnings, _shards) is kept as a small tree. The
// way every family reads a listing answer: see DESIGN.md beside this file.
//
//   AnswerItems logs = vendor_items_or_throw(send(request), "Datadog", "a list of logs",
//                                            {{"data"}, limit});
//   const Json& meta = at(logs.rest(), "meta");   // warnings, page marks
//   TableRowsText rows;
//   logs.for_each([&](const Json& log) { rows.add(row_of(log)); });
//   if (logs.unread() > 0) ... tell items_cut_text(...)
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "common/result.h"
#include "core/framework/source_manager.h"

namespace morvane::toolkit {

//! Where an answer lists its items, and how many of them a tool returns.
struct ItemsShape {
  //! The members that lead from the answer to its list ({"hits", "hits"});
  //! empty when the answer is the list itself. A member written "[N]"
  //! stands for item N of a list on the way ({"results", "[0]", "rows"}).
  std::vector<std::string> path;
  //! The most items kept; the items past it are counted, never parsed.
  std::size_t max_items = std::numeric_limits<std::size_t>::max();
  //! Members the reader has no use for (a second copy of the items), each
  //! by its path from the answer: measured, never parsed, and left out of
  //! rest(). Each stands beside a member of `path` (or of the answer).
  std::vector<std::vector<std::string>> left_out = {};
};

//! The items of one answer, read in place (see the top of this file).
class AnswerItems {
 public:
  AnswerItems() = default;
  AnswerItems(AnswerItems&&) = default;
  AnswerItems& operator=(AnswerItems&&) = default;

  //! The items of an answer already parsed (a tree some caller made, or a
  //! stand-in answer such as "no such index"), taken out of it.
  static AnswerItems of_tree(Json answer, const ItemsShape& shape);

  //! The answer without its items: every other member as answered, the
  //! list's member holding an empty list. The whole answer when its path
  //! leads to no list.
  const Json& rest() const { return rest_; }
  //! Whether the path led to a list.
  bool has_list() const { return has_list_; }
  //! How many items the answer listed.
  std::size_t listed() const { return listed_; }
  //! How many are kept: the listed ones up to the shape's bound.
  std::size_t size() const { return kept_; }
  bool empty() const { return kept_ == 0; }
  //! How many were listed past the bound (the cut).
  std::size_t unread() const { return listed_ - kept_; }

  //! Calls `visit` with each kept item in order, each parsed alone and let
  //! go after the call; the answer's text goes after the last. Reads the
  //! items once: a second call sees none.
  void for_each(const std::function<void(Json& item)>& visit);

  //! The kept items as one list, for a caller that needs them together (a
  //! small answer); costs their tree.
  Json take_list();

 private:
  friend struct AnswerItemsAccess;

  std::string text_;                   // the answer, its list at list_at_
  std::size_t list_at_ = std::string::npos;
  int item_depth_ = 0;                 // how deep an item may nest
  Json tree_items_;                    // the items of an answer given as a tree
  Json rest_;
  bool has_list_ = false;
  std::size_t listed_ = 0;
  std::size_t kept_ = 0;
};

//! Reads `body`, a JSON answer, for the list at `shape.path`. Fails as
//! http::parse_json does (its words) when the body is not JSON or nests
//! deeper than kMaxJsonDepth; an answer whose path leads elsewhere reads
//! as one without a list (has_list() false, rest() the whole answer).
Result<AnswerItems> read_answer_items(std::string body, const ItemsShape& shape);

//! vendor_answer_or_throw for an answer that lists items: `response` is the
//! vendor's own success when its status is one of `statuses`, its body JSON
//! with a list at `shape.path`, and `shaped` (when given) accepts the
//! answer's rest(). Anything else throws ToolkitError with exactly
//! vendor_answer_or_throw's texts. The body is taken out of `response`.
AnswerItems vendor_items_or_throw(http::Response&& response, std::string_view vendor, std::string_view expected,
                                  const ItemsShape& shape, const std::function<bool(const Json&)>& shaped = nullptr,
                                  std::initializer_list<long> statuses = {200});

//! vendor_items_or_whole for an answer that lists its items in one of
//! several places: read in place with the first of `shapes` whose path leads
//! to a list, `shape_read` its index; an answer with none of them read whole
//! (`shape_read` shapes.size(), without a list; the last shape's left-out
//! members left out of rest()).
AnswerItems vendor_items_or_whole(http::Response&& response, std::string_view vendor, std::string_view expected,
                                  const std::vector<ItemsShape>& shapes, std::size_t& shape_read,
                                  const std::function<bool(const Json&)>& shaped = nullptr,
                                  std::initializer_list<long> statuses = {200});

//! vendor_items_or_throw for a vendor that may also answer without a list
//! at `shape.path` (a lone item, an envelope of another shape): its own
//! success listing items there is read in place; any other body is read
//! whole as vendor_answer_or_throw reads it (`shaped` accepting the whole
//! answer) and given as an answer without a list (has_list() false, rest()
//! the answer). Throws ToolkitError with vendor_answer_or_throw's texts.
AnswerItems vendor_items_or_whole(http::Response&& response, std::string_view vendor, std::string_view expected,
                                  const ItemsShape& shape, const std::function<bool(const Json&)>& shaped = nullptr,
                                  std::initializer_list<long> statuses = {200});

//! Calls `visit` with each item of `list_text`, the JSON text of a list (a
//! result's rows written as text), in order, each parsed alone. Throws
//! ToolkitError for text that is not a list.
void for_each_json_item(std::string_view list_text, const std::function<void(Json& item)>& visit);

//! Appends `value` in the form of a JSON text value's text (common/json.h):
//! ", " between items, ": " after a key, strings as append_ascii_json_string
//! writes them (text that is not UTF-8 made well-formed), other scalars as
//! the JSON library writes them. Binary data is written as null.
void append_json_text_form(std::string& out, const Json& value);

//! The body of an API response written straight as the JSON text of the
//! result's `response_body`, exactly as a body given to api_response_result
//! would read once converted: every number as the fractional number a
//! protobuf Struct holds, a container nested past kMaxStructDepth as its
//! text, a body that is not an object as {"data": body}. The result is made
//! without a body and TaskOutcome::one(result, text) hands the text on
//! beside it, so that a large body is never held as messages and trees.
JsonTextBytes api_body_text(const Json& body);
//! The same for an answer read in place: its rest() with its kept items in
//! the list's place, each given first to `shape_item` (when set), which may
//! change it or answer false to leave it out. Reads the items (for_each);
//! `shape` is the one the answer was read with. An answer that is the list
//! itself is written as {`list_member`: items}.
JsonTextBytes api_body_text(AnswerItems& answer, const ItemsShape& shape,
                            const std::function<bool(Json& item)>& shape_item = nullptr,
                            std::string_view list_member = "data");
//! The same with the kept items placed at `path` of `frame`, a body the
//! tool makes around them ({"monitors": [], "total": 3}) in place of the
//! answer's rest(); `frame` holds a list (or nothing) at `path`. An empty
//! path stands for a body that is the list itself, written as
//! {"data": list}.
JsonTextBytes api_body_text(AnswerItems& answer, const Json& frame, const std::vector<std::string>& path,
                            const std::function<bool(Json& item)>& shape_item = nullptr);
//! Calls the function it is given with each item of a listing, in order:
//! items a family walks itself (lists nested in lists, read in place).
using ItemsWalk = std::function<void(const std::function<void(Json& item)>& visit)>;
//! The same with the items `items` gives placed at `path` of `frame`.
JsonTextBytes api_body_text(const Json& frame, const std::vector<std::string>& path, const ItemsWalk& items,
                            const std::function<bool(Json& item)>& shape_item = nullptr);
//! The same with the kept items of several answers, one after another, in
//! one list (an answer given in parts, such as JSON Lines of results).
JsonTextBytes api_body_text(std::span<AnswerItems> answers, const Json& frame, const std::vector<std::string>& path,
                            const std::function<bool(Json& item)>& shape_item = nullptr);

//! "the answer listed <listed> <what>; the first <kept> are returned": how
//! a result tells the cut of a page with more items than a tool returns.
std::string items_cut_text(std::size_t kept, std::size_t listed, std::string_view what);

}  // namespace morvane::toolkit
