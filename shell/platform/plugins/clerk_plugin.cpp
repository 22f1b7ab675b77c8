// The sign-in plugin. With no publishable key the interface runs in local
// mode: the user continues without an account. The client authorisation
// header is kept in memory only; it is a session secret.
#include <memory>
#include <mutex>
#include <optional>

#include "shell/platform/app.h"
#include "shell/platform/plugins/plugins.h"

namespace shell::platform {

namespace {

struct ClerkState {
  std::string publishable_key;
  std::mutex mutex;
  std::optional<std::string> authorization_header;
};

struct SetHeaderArgs {
  std::optional<std::string> header;
  static SetHeaderArgs read(const ArgReader& r) { return {r.opt_str("header")}; }
};

}  // namespace

void register_clerk_plugin(CommandRegistry& registry, std::string publishable_key) {
  auto state = std::make_shared<ClerkState>();
  state->publishable_key = std::move(publishable_key);

  registry.add_async<NoArgs>("plugin:clerk|initialize", [state](const NoArgs&, CommandContext&) -> CommandOutcome {
    return Json{{"publishableKey", state->publishable_key}, {"localMode", state->publishable_key.empty()}};
  });
  registry.add_async<NoArgs>("plugin:clerk|get_client_authorization_header",
                             [state](const NoArgs&, CommandContext&) -> CommandOutcome {
                               std::lock_guard lock(state->mutex);
                               return state->authorization_header ? Json(*state->authorization_header) : Json();
                             });
  registry.add_async<SetHeaderArgs>("plugin:clerk|set_client_authorization_header",
                                    [state](const SetHeaderArgs& args, CommandContext&) -> CommandOutcome {
                                      std::lock_guard lock(state->mutex);
                                      state->authorization_header = args.header;
                                      return Json();
                                    });
}

}  // namespace shell::platform
