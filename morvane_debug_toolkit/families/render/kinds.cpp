/*
 * Registers Render as one family kind with its source manager and an empty extractor slot.
 */
#include "core/framework/family_kinds.h"

#include "families/render/render_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> render_kinds() {
  return {
      {Source::RENDER, make_manager<RenderSourceManager>, {}},
  };
}

}  // namespace morvane::toolkit::families
