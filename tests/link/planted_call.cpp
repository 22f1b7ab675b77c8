// A unit linked as if it were part of the Sentry family's library. Built
// with MORVANE_PLANTED_CALL it calls into the SigNoz family, which the Sentry
// family does not link: that link must fail. Without it, it calls only its
// own family and links.
#ifdef MORVANE_PLANTED_CALL
#include "families/signoz/signoz_api_processor.h"
#else
#include "families/sentry/sentry_api_processor.h"
#endif

namespace morvane::toolkit {

bool planted_connection_test() {
#ifdef MORVANE_PLANTED_CALL
  SignozApiProcessor processor("http://127.0.0.1:9");
#else
  SentryApiProcessor processor("key", "org");
#endif
  return processor.test_connection();
}

}  // namespace morvane::toolkit
