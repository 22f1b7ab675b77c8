// What a family's folder gives the facades: for each of its connector kinds,
// how its source manager and its metadata extractor are made. Each family
// defines `std::vector<FamilyKind> families::<name>_kinds()` in its folder's
// kinds.cpp; the facades gather those of every family in families.list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/framework/source_manager.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

using ManagerFactory = std::shared_ptr<const SourceManager> (*)();

template <class Manager>
std::shared_ptr<const SourceManager> make_manager() {
  return std::make_shared<const Manager>();
}

struct FamilyKind {
  Source source;
  //! Null when the kind runs no tasks.
  ManagerFactory make_manager = nullptr;
  //! Empty when the kind lists no assets.
  ExtractorFactory make_extractor;
};

//! A text argument of a connection's processor arguments, `fallback` when
//! absent or null; a value that is not text is given as its JSON.
std::string key_text(const Json& credentials, const char* name, const std::string& fallback = {});

//! A yes-or-no argument: on when absent; only false (or the text "false", in
//! any case) turns it off.
bool key_flag(const Json& credentials, const char* name);

}  // namespace morvane::toolkit
