// The window host end to end: the real interface in a real web view (under a
// private X server), its window geometry, and one invoke through the page's
// bridge to the shell and back, hostile messages included.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/json.h"
#include "shell/app/setup.h"
#include "shell/platform/app.h"
#include "shell/platform/assets.h"
#include "shell/platform/platform_commands.h"
#include "shell/platform/window_host.h"
#include "tests/shell/platform_command_cases.h"

namespace shell {
namespace window_smoke_test {
namespace {

using platform::WindowHost;

//! Runs the main loop until `done()` holds. There is no deadline here: a step
//! that never completes is ended by the test runner's timeout.
template <class F>
void spin_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

//! Runs an async function body in the page and waits for its JSON value.
platform::Json page_value(WindowHost& window, const std::string& body) {
  std::optional<morvane::Result<std::string>> outcome;
  window.run_javascript(body, [&](morvane::Result<std::string> result) { outcome.emplace(std::move(result)); });
  spin_until([&] { return outcome.has_value(); });
  if (!outcome->ok()) {
    ADD_FAILURE() << "script failed: " << outcome->error();
    return nullptr;
  }
  return platform::Json::parse(outcome->value());
}

// Resolves with the first truthy value of `read()`, looking again after each
// change of the document (React renders after the load event).
constexpr const char* kWaitFor = R"js(
  const waitFor = (read) => new Promise((resolve) => {
    const first = read();
    if (first) return resolve(first);
    const observer = new MutationObserver(() => {
      const value = read();
      if (value) { observer.disconnect(); resolve(value); }
    });
    observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  });
)js";

using morvane::testing::TempDir;

TEST(WindowHost, ShowsTheInterfaceKeepsItsMinimumSizeReachesTheShellAndRefusesHostileMessages) {
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(platform::init_window_system(&argc, &argv)) << "no display: run this test under xvfb-run";

  TempDir data_dir;
  platform::AppOptions options;
  options.data_dir = data_dir.path();
  platform::App app(std::move(options));
  set_up_app(app, "");

  WindowHost window(app, platform::embedded_ui_assets(), platform::WindowOptions{data_dir.path()});
  window.open();
  bool loaded = false;
  window.on_page_loaded([&] { loaded = true; });
  spin_until([&] { return loaded; });

  EXPECT_EQ(window.window_size(), std::make_pair(1200, 900));

  // Smaller than the minimum: the window shrinks, but only to 1050 x 900.
  // (With no window manager on the test display the request is applied as
  // soon as GTK sends it, so the size is bound to change.)
  auto before = window.window_size();
  window.request_size(400, 300);
  spin_until([&] { return window.window_size() != before; });
  auto [width, height] = window.window_size();
  EXPECT_GE(width, 1050);
  EXPECT_GE(height, 900);

  // The developer page's button, through the WebKit bridge to the `greet`
  // command. The interface routes on the client, so a history entry is enough
  // to open that page.
  platform::Json outcome = page_value(window, std::string(kWaitFor) + R"js(
    history.pushState(null, '', '/debug');
    dispatchEvent(new PopStateEvent('popstate'));
    const button = await waitFor(() =>
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Test Backend'));
    button.click();
    const shown = await waitFor(() => {
      const result = document.querySelector('[data-testid="backend-result"]');
      if (result && result.textContent) return { result: result.textContent };
      const alert = document.querySelector('[role="alert"]');
      if (alert && alert.textContent) return { error: alert.textContent };
      return null;
    });
    return JSON.stringify(shown);
  )js");
  ASSERT_TRUE(outcome.is_object()) << outcome.dump();
  ASSERT_FALSE(outcome.contains("error")) << outcome.dump();
  EXPECT_NE(outcome.value("result", "").find("Hello, Debug Test! You've been greeted from Shell!"), std::string::npos)
      << outcome.dump();

  // Hostile messages on the same bridge get clear refusals, and the next call
  // is answered.
  platform::Json answers = page_value(window, R"js(
    const post = (text) => window.webkit.messageHandlers.morvane.postMessage(text).then((raw) => JSON.parse(raw));
    const deep = '{"type":"invoke","id":1,"cmd":"greet","args":{"name":"x","more":' + '['.repeat(20000) +
      ']'.repeat(20000) + '}}';
    const huge = '{"type":"invoke","id":2,"cmd":"greet","args":{"name":"' + 'x'.repeat(50000000) + '"}}';
    const after = '{"type":"invoke","id":3,"cmd":"greet","args":{"name":"after"}}';
    return JSON.stringify([await post(deep), await post(huge), await post(after)]);
  )js");
  auto refusal = [](const platform::Json& id, const std::string& error) {
    return platform::Json{{"type", "result"}, {"id", id}, {"ok", false}, {"error", error}};
  };
  EXPECT_EQ(answers, (platform::Json{
                         refusal(1, "Invalid invoke message: JSON nested more than 512 levels deep"),
                         refusal(nullptr, "Invalid invoke message: 50000057 bytes, more than the 47185920 accepted"),
                         {{"type", "result"}, {"id", 3}, {"ok", true}, {"value", "Hello, after! You've been greeted from Shell!"}},
                     }));
}

// The same table as the loopback host runs, sent by the window's page through
// its bridge; then the shell itself retitles and resizes the window.
TEST(WindowHost, AnswersTheSharedPlatformTableAndActsOnItsWindow) {
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(platform::init_window_system(&argc, &argv)) << "no display: run this test under xvfb-run";

  TempDir data_dir;
  platform::App app(testing::platform_case_options(data_dir.path()));
  set_up_app(app, "");
  EXPECT_EQ(app.window_operations(), nullptr);

  WindowHost window(app, platform::embedded_ui_assets(), platform::WindowOptions{data_dir.path()});
  window.open();
  bool loaded = false;
  window.on_page_loaded([&] { loaded = true; });
  spin_until([&] { return loaded; });

  auto cases = testing::platform_command_cases(data_dir.path());
  platform::Json invokes = platform::Json::array();
  for (size_t index = 0; index < cases.size(); ++index) {
    const auto& c = cases[index];
    invokes.push_back({{"type", "invoke"}, {"id", index + 1}, {"cmd", c.command}, {"args", c.args}});
  }
  platform::Json answers = page_value(window, "const invokes = " + invokes.dump() + R"js(;
    const answers = [];
    for (const invoke of invokes) {
      const raw = await window.webkit.messageHandlers.morvane.postMessage(JSON.stringify(invoke));
      answers.push(JSON.parse(raw));
    }
    return JSON.stringify(answers);
  )js");
  ASSERT_TRUE(answers.is_array() && answers.size() == cases.size()) << answers.dump();
  for (size_t index = 0; index < cases.size(); ++index) {
    EXPECT_EQ(answers[index]["id"], index + 1);
    testing::expect_answer(cases[index], true, answers[index]);
  }

  // The shell's own hold on the window: title, size and zoom.
  auto operations = app.window_operations();
  ASSERT_NE(operations, nullptr);
  operations->set_title("Morvane — checkout latency");
  operations->set_zoom(1.25);
  operations->set_size(1500, 1000);
  spin_until([&] { return window.window_size() == std::make_pair(1500, 1000); });
  platform::WindowFacts facts = operations->facts();
  EXPECT_EQ(facts.title, "Morvane — checkout latency");
  EXPECT_EQ(facts.inner_size.width, 1500);
  EXPECT_EQ(facts.inner_size.height, 1000);
  EXPECT_EQ(facts.zoom, 1.25);
  EXPECT_THROW(operations->set_zoom(0), std::invalid_argument);
  // The page sees both: 1500 x 1000 pixels at 125 % are 1200 x 800 of its own.
  platform::Json viewport = page_value(window, R"js(
    const read = () => ({ width: innerWidth, height: innerHeight });
    const wanted = () => innerWidth === 1200 && innerHeight === 800;
    if (!wanted()) {
      await new Promise((resolve) => addEventListener('resize', function check() {
        if (wanted()) { removeEventListener('resize', check); resolve(); }
      }));
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return JSON.stringify(read());
  )js");
  EXPECT_EQ(viewport, (platform::Json{{"width", 1200}, {"height", 800}}));

  // Another thread may not touch the window; the command says so instead.
  std::string from_elsewhere;
  std::thread([&] {
    try {
      operations->facts();
    } catch (const std::logic_error& error) {
      from_elsewhere = error.what();
    }
  }).join();
  EXPECT_EQ(from_elsewhere, "the window is only reachable from its main thread");

  // For a person to look at: MORVANE_WINDOW_SCREENSHOT=<file.png>.
  if (const char* screenshot = std::getenv("MORVANE_WINDOW_SCREENSHOT")) {
    // The new frame reaches the window a little after the page drew it: a
    // few more frames and the queued work of the main loop first.
    page_value(window, R"js(
      for (let i = 0; i < 30; ++i) await new Promise((resolve) => requestAnimationFrame(resolve));
      return '1';
    )js");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* image = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(image, screenshot, "png", nullptr, nullptr));
    g_object_unref(image);
  }

  // Closing the window ends its hold: the commands find no window any more.
  operations->close();
  spin_until([&] { return app.window_operations() == nullptr; });
  EXPECT_THROW(operations->facts(), std::runtime_error);
}

}  // namespace
}  // namespace window_smoke_test
}  // namespace shell
