/*
 * Registers the three image commands as asynchronous tasks. Each reads its arguments and, through
 * in_data_dir, obtains the app data directory and hands it to the matching image routine. A
 * failure of either step becomes the command's failure, and the routine's text becomes the JSON
 * answer.
 */
#include <fmt/format.h>

#include <string>

#include "shell/images/images.h"
#include "shell/platform/app_dirs.h"
#include "shell/platform/byte_args.h"

namespace shell::images {

namespace {

using platform::CommandContext;
using platform::CommandOutcome;
using platform::Json;

struct SaveImageArgs {
  std::string path;
  //! The file's bytes, read from a JSON array of numbers 0 to 255.
  std::string data;

  // read_byte_array turns the `data` array into raw bytes held in a std::string.
  static SaveImageArgs read(const platform::ArgReader& r) {
    return {r.str("path"), platform::read_byte_array(r, "data")};
  }
};

struct ImagePathArgs {
  std::string path;
  static ImagePathArgs read(const platform::ArgReader& r) { return {r.str("path")}; }
};

//! Runs `routine` in the data directory, or fails with get_app_data_dir's text.
template <class Routine>
CommandOutcome in_data_dir(CommandContext& context, Routine routine) {
  // The routine must answer a Result whose value converts to Json; the image routines answer
  // strings.
  auto data_dir = get_app_data_dir(context.app);
  if (!data_dir) return morvane::Failure{data_dir.error()};
  auto answer = routine(*data_dir);
  if (!answer) return morvane::Failure{answer.error()};
  return Json(std::move(answer.value()));
}

}  // namespace

void register_image_commands(platform::CommandRegistry& registry) {
  // The inner lambdas capture `args` by reference; they run before the outer lambda returns, so
  // the reference stays valid.
  registry.add_async<SaveImageArgs>("save_image_file", [](const SaveImageArgs& args, CommandContext& context) {
    return in_data_dir(context, [&](const auto& dir) { return save_image_file(dir, args.path, args.data); });
  });
  registry.add_async<ImagePathArgs>("read_image_file", [](const ImagePathArgs& args, CommandContext& context) {
    return in_data_dir(context, [&](const auto& dir) { return read_image_file(dir, args.path); });
  });
  registry.add_async<ImagePathArgs>("delete_image_file", [](const ImagePathArgs& args, CommandContext& context) {
    return in_data_dir(context, [&](const auto& dir) { return delete_image_file(dir, args.path); });
  });
}

}  // namespace shell::images
