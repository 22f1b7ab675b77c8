// One table of platform commands and what each host answers, run through the
// loopback host (tests/shell/loopback_host_test.cpp) and through the window
// host's page (tests/shell/window_smoke_test.cpp).
//
// The cases run in order on one page of a fresh app: the image cases rely on
// the first image getting the resource id 1.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "shell/platform/app.h"

namespace shell::testing {

using platform::Json;

//! What one host answers to one case.
struct Expect {
  // Kind decides which other fields matter. Value compares `value` exactly, Error compares `text`
  // exactly, and ErrorStart compares only the start of the error with `text`. Check runs `check`
  // on a successful value and uses `text` as the description printed when the check fails.
  enum class Kind { Value, Error, ErrorStart, Check };
  Kind kind;
  Json value;                              // Value
  std::string text;                        // Error, ErrorStart
  std::function<bool(const Json&)> check;  // Check, on the value of a successful answer

  // The answer must succeed and carry exactly this value; the other fields are left empty.
  static Expect ok(Json value) { return {Kind::Value, std::move(value), {}, {}}; }
  // The answer must fail with exactly this text; `value` is null because it is never read for this
  // kind.
  static Expect error(std::string text) { return {Kind::Error, nullptr, std::move(text), {}}; }
  static Expect error_starting(std::string text) { return {Kind::ErrorStart, nullptr, std::move(text), {}}; }
  // Here `text` is not an error message but the description, such as "a position", shown in the
  // failure output when `check` returns false.
  static Expect that(std::string what, std::function<bool(const Json&)> check) {
    return {Kind::Check, nullptr, std::move(what), std::move(check)};
  }
};

// One command with its arguments and a separate expectation for each host; expect_answer picks
// `browser` or `window` by its in_window flag.
struct PlatformCase {
  std::string command;
  Json args;
  Expect browser;
  Expect window;
};

//! The app the cases expect: its data directory and a fixed environment with
//! HOME below the data directory, no XDG variables but a user-dirs.dirs that
//! names the download folder.
inline platform::AppOptions platform_case_options(const std::filesystem::path& data_dir) {
  // The file is written through a temporary stream, which is flushed and closed at the end of this
  // statement, so it exists before any App reads it. It holds one "$HOME/…" entry for the download
  // folder next to an entry whose value is a bare relative path.
  std::filesystem::create_directories(data_dir / "home" / ".config");
  std::ofstream(data_dir / "home" / ".config" / "user-dirs.dirs")
      << "# written by the test\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_MUSIC_DIR=relative/ignored\n";
  platform::AppOptions options;
  options.data_dir = data_dir;
  std::string home = (data_dir / "home").string();
  // The lambda holds its own copy of `home`, so it stays valid after this function returns. Every
  // name other than HOME yields nullopt, so the hosts see no XDG_* variables at all.
  options.env = [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
  return options;
}

//! A PNG file of `width` x `height` pixels, each of them `rgba`.
inline std::vector<unsigned char> png_bytes(uint32_t width, uint32_t height, std::array<unsigned char, 4> rgba) {
  // Pixels are packed row by row at four bytes each. For example, 3 x 2 gives 6 copies of `rgba`,
  // which is 24 bytes.
  std::vector<unsigned char> pixels;
  for (uint32_t i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  // The simplified libpng API wants the struct zeroed, with only version, size and format filled
  // in before writing.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // The first call is given a null buffer and only stores the needed size in `size`. The second
  // call writes into a buffer of that size. A row stride of 0 means the rows are packed at width *
  // 4 bytes.
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<unsigned char> bytes(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr));
  // The second call stores the number of bytes actually written in `size`, so the vector is cut to
  // the real PNG length.
  bytes.resize(size);
  return bytes;
}

// The paths expected here come from `data_dir`, so the host under test must be built from
// platform_case_options with the same directory.
inline std::vector<PlatformCase> platform_command_cases(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const std::string home = (data_dir / "home").string();
  const std::string app_dir = data_dir.string();
  // This reads the directory of the running test binary through the Linux /proc link. The
  // resource-directory case expects exactly this path.
  const std::string resources = fs::read_symlink("/proc/self/exe").parent_path().string();

  // The same expectation is copied into both hosts' slots.
  auto both = [&](std::string command, Json args, Expect expect) {
    return PlatformCase{std::move(command), std::move(args), expect, expect};
  };
  // The browser slot always gets the error "<command> is not available in the browser". Only the
  // window expectation is given by the caller.
  auto window_only = [](std::string command, Json args, Expect window) {
    std::string unavailable = command + " is not available in the browser";
    return PlatformCase{std::move(command), std::move(args), Expect::error(unavailable), std::move(window)};
  };
  // The check passes when the Json's type_name equals the given text, for example "boolean".
  auto is_type = [](const char* type) {
    return Expect::that(type, [type](const Json& value) { return std::string(value.type_name()) == type; });
  };
  // value() is given a null Json as the default, so a missing x or y fails the integer test
  // instead of throwing.
  auto has_xy = Expect::that("a position", [](const Json& v) {
    return v.is_object() && v.value("x", Json()).is_number_integer() && v.value("y", Json()).is_number_integer();
  });
  // The check requires a 1920 x 1080 monitor at the origin with scale factor 1. workArea and name
  // are only checked for their type.
  auto is_screen = [](const Json& monitor) {
    return monitor.is_object() && monitor.value("size", Json()) == Json{{"width", 1920}, {"height", 1080}} &&
           monitor.value("position", Json()) == Json{{"x", 0}, {"y", 0}} && monitor.value("scaleFactor", Json()) == 1 &&
           monitor.value("workArea", Json()).is_object() && monitor.value("name", Json()).is_string();
  };
  // This one check is reused for the primary, current and point-lookup monitor cases.
  auto the_screen = Expect::that("the test display's screen", is_screen);

  // A 3 x 2 PNG of one colour. The from_bytes case expects it to become resource id 2 and to read
  // back as six identical pixels.
  std::vector<unsigned char> png = png_bytes(3, 2, {10, 20, 30, 255});
  // Eight bytes make two RGBA pixels for the 2 x 1 image: opaque red, then red at alpha 128.
  Json red_pixel = {255, 0, 0, 255, 0, 0, 255, 128};

  // The order of the cases matters. image|new must get id 1 and from_bytes id 2, and only then is
  // id 1 closed, after which both its size and a second close fail. The monitor_from_point case at
  // x 1920 lies just past the 1920-wide screen and expects null, while y 1079.5 still falls inside
  // it.
  return {
      // The application's identity.
      both("plugin:app|name", {}, Expect::ok("Morvane")),
      both("plugin:app|version", {}, Expect::ok("0.1.0")),
      both("plugin:app|identifier", {}, Expect::ok("com.morvane.morvane")),
      both("plugin:app|framework_version", {}, Expect::ok("0.1.0")),
      both("plugin:app|bundle_type", {}, Expect::ok(nullptr)),
      both("plugin:app|register_listener", {{"event", "back-button"}}, Expect::ok(nullptr)),
      both("plugin:app|remove_listener", {{"event", "back-button"}}, Expect::ok(nullptr)),
      both(
          "plugin:app|register_listener", Json::object(),
          Expect::error("invalid args `event` for command `plugin:app|register_listener`: missing required key event")),

      // Directories, from the fixed environment and the data directory.
      both("plugin:path|resolve_directory", {{"directory", 14}}, Expect::ok(app_dir)),
      both("plugin:path|resolve_directory", {{"directory", 15}}, Expect::ok(app_dir)),
      both("plugin:path|resolve_directory", {{"directory", 17}}, Expect::ok(app_dir + "/logs")),
      both("plugin:path|resolve_directory", {{"directory", 13}}, Expect::ok(home + "/.config/com.morvane.morvane")),
      both("plugin:path|resolve_directory", {{"directory", 16}}, Expect::ok(home + "/.cache/com.morvane.morvane")),
      both("plugin:path|resolve_directory", {{"directory", 4}}, Expect::ok(home + "/.local/share")),
      both("plugin:path|resolve_directory", {{"directory", 21}}, Expect::ok(home)),
      both("plugin:path|resolve_directory", {{"directory", 11}}, Expect::ok(resources)),
      both("plugin:path|resolve_directory", {{"directory", 7}}, Expect::ok(home + "/Downloads")),
      both("plugin:path|resolve_directory", {{"directory", 18}}, Expect::ok(home + "/Desktop")),
      both("plugin:path|resolve_directory", {{"directory", 1}},
           Expect::error("unknown path")),  // not "$HOME/…" nor absolute
      both("plugin:path|resolve_directory", {{"directory", 6}}, Expect::error("unknown path")),
      both("plugin:path|resolve_directory", {{"directory", 22}}, Expect::error("unknown path")),
      both("plugin:path|resolve_directory", {{"directory", 14}, {"path", "logs/./today.txt"}},
           Expect::ok(app_dir + "/logs/today.txt")),
      both("plugin:path|resolve_directory", {{"directory", 14}, {"path", "logs/../../escape"}},
           Expect::error("The path \"logs/../../escape\" leaves its directory")),
      both("plugin:path|resolve_directory", {{"directory", 14}, {"path", "/etc/passwd"}},
           Expect::error("The path \"/etc/passwd\" leaves its directory")),
      both(
          "plugin:path|resolve_directory", {{"directory", 24}},
          Expect::error(
              "invalid args `directory` for command `plugin:path|resolve_directory`: 24 names no directory (1 to 23)")),

      // Lexical helpers.
      both("plugin:path|join", {{"paths", {"a", "b/../c", "d.txt"}}}, Expect::ok("a/c/d.txt")),
      both("plugin:path|join", {{"paths", {"a", "/b", "c/"}}}, Expect::ok("/b/c")),
      both("plugin:path|join", {{"paths", {"a", 7}}},
           Expect::error(
               "invalid args `paths` for command `plugin:path|join`: expected an array of texts, found a number")),
      both("plugin:path|resolve", {{"paths", {"/srv", "x", "..", "y"}}}, Expect::ok("/srv/y")),
      both("plugin:path|resolve", {{"paths", {"x"}}},
           Expect::that("an absolute path ending in /x",
                        [](const Json& v) {
                          // Only the shape of the result is checked, because the base a relative
                          // path is resolved against is not fixed by this test.
                          return v.is_string() && v.get<std::string>().starts_with("/") &&
                                 v.get<std::string>().ends_with("/x");
                        })),
      both("plugin:path|normalize", {{"path", "/a/./b//c/"}}, Expect::ok("/a/b/c")),
      both("plugin:path|normalize", {{"path", ""}}, Expect::ok(".")),
      both("plugin:path|dirname", {{"path", "/a/b/c.txt"}}, Expect::ok("/a/b")),
      both("plugin:path|dirname", {{"path", "/"}}, Expect::error("The path \"/\" has no parent directory")),
      both("plugin:path|extname", {{"path", "backup.tar.gz"}}, Expect::ok("gz")),
      both("plugin:path|extname", {{"path", "README"}}, Expect::error("The path \"README\" has no extension")),
      both("plugin:path|basename", {{"path", "/a/b/report.txt"}, {"ext", "txt"}}, Expect::ok("report")),
      both("plugin:path|basename", {{"path", "/a/b/"}}, Expect::ok("b")),
      both("plugin:path|is_absolute", {{"path", "/x"}}, Expect::ok(true)),
      both("plugin:path|is_absolute", {{"path", "x"}}, Expect::ok(false)),

      // Images by resource id; closing one frees it.
      both("plugin:image|new", {{"rgba", red_pixel}, {"width", 2}, {"height", 1}}, Expect::ok(1)),
      both("plugin:image|size", {{"rid", 1}}, Expect::ok({{"width", 2}, {"height", 1}})),
      both("plugin:image|rgba", {{"rid", 1}}, Expect::ok(red_pixel)),
      both("plugin:image|from_bytes", {{"bytes", png}}, Expect::ok(2)),
      both("plugin:image|size", {{"rid", 2}}, Expect::ok({{"width", 3}, {"height", 2}})),
      both("plugin:image|rgba", {{"rid", 2}},
           Expect::that("six pixels of 10, 20, 30, 255",
                        [](const Json& v) {
                          // Each insert at the end appends all four bytes of the list. Six rounds
                          // give 24 values, which is png_bytes(3, 2, {10, 20, 30, 255}) read back.
                          Json expected = Json::array();
                          for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {10, 20, 30, 255});
                          return v == expected;
                        })),
      both("plugin:resources|close", {{"rid", 1}}, Expect::ok(nullptr)),
      both("plugin:image|size", {{"rid", 1}}, Expect::error("There is no image with id 1")),
      both("plugin:resources|close", {{"rid", 1}}, Expect::error("There is no resource with id 1")),
      both("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
           Expect::error("An image of 1 x 1 pixels needs 4 RGBA bytes, not 3")),
      both("plugin:image|new", {{"rgba", Json::array()}, {"width", 70000}, {"height", 70000}},
           Expect::error("An image of 70000 x 70000 pixels is larger than the 67108864 bytes allowed")),
      both("plugin:image|new", {{"rgba", {1, 2, 300, 4}}, {"width", 1}, {"height", 1}},
           Expect::error(
               "invalid args `rgba` for command `plugin:image|new`: item 2 is 300, expected a byte value 0 to 255")),
      both("plugin:image|from_bytes", {{"bytes", {1, 2, 3}}},
           Expect::error_starting("The bytes are not a PNG image: ")),
      both("plugin:image|from_path", {{"path", app_dir + "/missing.png"}},
           Expect::error_starting("The image " + app_dir + "/missing.png could not be read: ")),

      // The window: the browser has none.
      window_only("plugin:window|title", {}, Expect::ok("Morvane")),
      window_only("plugin:window|inner_size", {}, Expect::ok({{"width", 1200}, {"height", 900}})),
      window_only("plugin:window|outer_size", {},
                  Expect::that("at least the inner size",
                               [](const Json& v) {
                                 // value() defaults to 0, so a missing width or height fails. Only
                                 // a lower bound of the inner size is required.
                                 return v.is_object() && v.value("width", 0) >= 1200 && v.value("height", 0) >= 900;
                               })),
      window_only("plugin:window|inner_position", {}, has_xy),
      window_only("plugin:window|outer_position", {}, has_xy),
      window_only("plugin:window|cursor_position", {}, has_xy),
      window_only("plugin:window|scale_factor", {}, Expect::ok(1)),
      window_only("plugin:window|theme", {},
                  Expect::that("light or dark", [](const Json& v) { return v == "light" || v == "dark"; })),
      window_only("plugin:window|is_focused", {}, is_type("boolean")),
      window_only("plugin:window|is_visible", {}, Expect::ok(true)),
      window_only("plugin:window|is_resizable", {}, Expect::ok(true)),
      window_only("plugin:window|is_decorated", {}, Expect::ok(true)),
      window_only("plugin:window|is_enabled", {}, Expect::ok(true)),
      window_only("plugin:window|is_closable", {}, Expect::ok(true)),
      window_only("plugin:window|is_maximizable", {}, Expect::ok(true)),
      window_only("plugin:window|is_minimizable", {}, Expect::ok(true)),
      window_only("plugin:window|is_maximized", {}, Expect::ok(false)),
      window_only("plugin:window|is_minimized", {}, Expect::ok(false)),
      window_only("plugin:window|is_fullscreen", {}, Expect::ok(false)),
      window_only("plugin:window|is_always_on_top", {}, Expect::ok(false)),
      window_only("plugin:window|get_all_windows", {}, Expect::ok({"main"})),
      window_only("plugin:window|title", {{"label", "main"}}, Expect::ok("Morvane")),
      PlatformCase{
          "plugin:window|title",
          {{"label", "settings"}},
          Expect::error("invalid args `label` for command `plugin:window|title`: there is no window \"settings\""),
          Expect::error("invalid args `label` for command `plugin:window|title`: there is no window \"settings\"")},
      window_only(
          "plugin:window|available_monitors", {},
          Expect::that("the one screen",
                       [is_screen](const Json& v) { return v.is_array() && v.size() == 1 && is_screen(v[0]); })),
      window_only("plugin:window|primary_monitor", {}, the_screen),
      window_only("plugin:window|current_monitor", {}, the_screen),
      window_only("plugin:window|monitor_from_point", {{"x", 100}, {"y", 1079.5}}, the_screen),
      window_only("plugin:window|monitor_from_point", {{"x", 1920}, {"y", 10}}, Expect::ok(nullptr)),
      window_only("plugin:webview|get_all_webviews", {}, Expect::ok({{{"label", "main"}, {"windowLabel", "main"}}})),
      window_only("plugin:webview|webview_size", {}, Expect::ok({{"width", 1200}, {"height", 900}})),
      window_only("plugin:webview|webview_position", {}, Expect::ok({{"x", 0}, {"y", 0}})),
      // Last of the window's: without a window manager nothing maximises, but
      // the command is carried out all the same.
      window_only("plugin:window|internal_toggle_maximize", {}, Expect::ok(nullptr)),

      // Menus and the tray: no host builds them.
      window_only("plugin:menu|new", {{"kind", "Menu"}},
                  Expect::error("plugin:menu|new is not available in the window")),
      window_only("plugin:menu|popup", {}, Expect::error("plugin:menu|popup is not available in the window")),
      window_only("plugin:tray|new", {}, Expect::error("plugin:tray|new is not available in the window")),
      window_only("plugin:tray|set_tooltip", {},
                  Expect::error("plugin:tray|set_tooltip is not available in the window")),

      // Not granted: refused before any handler, in both hosts.
      both("plugin:window|set_title", {{"value", "x"}},
           Expect::error("Command plugin:window|set_title not allowed: the interface has no permission for it")),
      both(
          "plugin:webview|set_webview_zoom", {{"value", 2}},
          Expect::error("Command plugin:webview|set_webview_zoom not allowed: the interface has no permission for it")),
      both("plugin:window|close", {},
           Expect::error("Command plugin:window|close not allowed: the interface has no permission for it")),
  };
}

//! Checks one result message, `{"type":"result","ok":..,"value"|"error":..}`.
inline void expect_answer(const PlatformCase& c, bool in_window, const Json& message) {
  // The host is chosen by the caller's flag; the message format is the same for both.
  const Expect& expect = in_window ? c.window : c.browser;
  // Every failure below is labelled with the command, its arguments and the host.
  SCOPED_TRACE(c.command + " " + c.args.dump() + (in_window ? " in the window" : " in the browser"));
  // A message without "ok" counts as a failure, which routes it to the error branches.
  bool ok = message.value("ok", false);
  switch (expect.kind) {
    case Expect::Kind::Value:
      // An ASSERT in a void function returns at once, so a failed answer is never compared by
      // value.
      ASSERT_TRUE(ok) << message.dump();
      EXPECT_EQ(message.value("value", Json()), expect.value);
      break;
    case Expect::Kind::Check:
      ASSERT_TRUE(ok) << message.dump();
      // When "value" is absent, the check receives a null Json rather than throwing.
      EXPECT_TRUE(expect.check(message.value("value", Json())))
          << "expected " << expect.text << ", got " << message.value("value", Json()).dump();
      break;
    case Expect::Kind::Error:
      ASSERT_FALSE(ok) << message.dump();
      // The stored Json error is compared with the std::string text, so a non-string error never
      // matches.
      EXPECT_EQ(message.value("error", Json()), expect.text);
      break;
    case Expect::Kind::ErrorStart:
      ASSERT_FALSE(ok) << message.dump();
      // The default "" makes value() return a std::string, so a missing error fails the prefix
      // test instead of throwing.
      EXPECT_TRUE(message.value("error", "").starts_with(expect.text)) << message.dump();
      break;
  }
}

}  // namespace shell::testing
