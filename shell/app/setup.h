// Everything the shell registers before a host starts dispatching commands.
#pragma once

#include <span>
#include <string>

#include "common/result.h"
#include "shell/platform/app.h"
#include "shell/platform/assets.h"

namespace shell {

//! Registers the plugins (in their fixed order), the managed state and the
//! shell's own commands on `app`.
void set_up_app(platform::App& app, const std::string& clerk_publishable_key);

//! Checks that the interface can be served: "/index.html" is there and
//! decompresses. The error text says what is wrong.
morvane::Result<void> check_interface_assets(std::span<const platform::AssetEntry> assets);

}  // namespace shell
