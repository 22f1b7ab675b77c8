/*
 * Registers the SMTP family's single kind: the SMTP source, built through SMTPSourceManager.
 */
#include "core/framework/family_kinds.h"

#include "families/smtp/smtp_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> smtp_kinds() {
  return {{Source::SMTP, make_manager<SMTPSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
