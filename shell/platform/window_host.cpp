/*
 * Hosts the interface in a GTK window holding a WebKit view, serves the bundled assets through a
 * custom URI scheme, carries page messages to the shell and pushes shell events back into the
 * page. WindowHost::Impl owns the GTK and WebKit objects: build creates them, open then registers
 * the Operations the platform commands use and loads the interface address, and run blocks in the
 * main loop. A page message goes through handle_page_message to dispatch_page_message, and its
 * answer returns through WindowHost::dispatch to a PendingReply on the main thread. Each committed
 * document gets a new event connection whose PageSink is tied to a PageSlot generation, so events
 * meant for a replaced document are dropped. Destroying the window clears the view pointers,
 * disconnects events and quits the loop.
 */
#include "shell/platform/window_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/platform/platform_commands.h"

// Threads: everything below runs on the GTK main thread, except
// WindowHost::dispatch, the `send` functions handed to dispatch_page_message
// and PageSink::deliver, which only queue work for the main loop.

namespace shell::platform {

namespace {

// Registered in build as the scheme the assets are served from; is_interface_uri and kInterfaceUri
// spell the same scheme out by hand, so all three must change together.
constexpr const char* kScheme = "morvane";
constexpr const char* kInterfaceUri = "morvane://app/";
// The name the page posts to; build also spells it in the detail of the signal it connects, and
// the two must match.
constexpr const char* kMessageHandler = "morvane";
constexpr const char* kWindowName = "main";
constexpr const char* kWindowTitle = "Morvane";
constexpr int kDefaultWidth = 1200;
// Equal to the minimum height, so the window opens at its smallest allowed height but wider than
// its minimum width.
constexpr int kDefaultHeight = 900;
constexpr int kMinimumWidth = 1050;
constexpr int kMinimumHeight = 900;

// Lets a unique_ptr own one GObject reference; reset or destruction drops exactly that reference.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// For strings GLib hands over as newly allocated, such as the results of jsc_value_to_string and
// g_object_get.
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

void log_error(std::string_view text) { std::cerr << "❌ Window: " << text << std::endl; }

//! Runs a callback from GTK or WebKit; no exception goes back into C code.
template <class F>
void guarded(std::string_view what, F&& fn) {
  // Both handlers log and swallow the exception, so the C caller carries on as if the callback
  // returned normally; a callback that must report a failure to anyone else has to do it itself.
  try {
    fn();
  } catch (const std::exception& error) {
    log_error(std::string(what) + " failed: " + error.what());
  } catch (...) {
    log_error(std::string(what) + " failed");
  }
}

//! Only the interface itself may load in the view: `morvane://app/...`.
//! (A URL of a scheme the URL standard does not know keeps an empty path, so
//! the bare origin is accepted too.)
bool is_interface_uri(std::string_view uri) {
  constexpr std::string_view origin = "morvane://app";
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ---------------------------------------------------------------------------
// Invoke replies

//! The answer the page's postMessage promise waits for. It is answered
//! exactly once: with the result text, or, if it is released unanswered, with
//! an error, so no promise is left hanging. Main thread only.
class PendingReply {
 public:
  // Takes its own references to the reply and to the JavaScript context, since the answer can come
  // long after the signal handler returned and the context is needed to build the reply value.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    // The fallback answer: when every send copy was dropped without answering, the page's promise
    // still settles with a failure.
    if (!answered_) answer(result_message_text(Json(nullptr), morvane::Failure{"Morvane did not answer the call"}));
    webkit_script_message_reply_unref(reply_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  //! `text` is the result message's JSON text; the page parses it.
  void answer(const std::string& text) {
    // Later answers are ignored, so a result that arrives after a refusal or the fallback changes
    // nothing.
    if (answered_) return;
    answered_ = true;
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
  bool answered_ = false;
};

//! A reply shared with the `send` function, which the shell may copy and drop
//! on any thread; the reply itself is only ever touched on the main thread.
std::shared_ptr<PendingReply> share_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  // The last reference may be dropped on any thread that held a send copy, so deletion, and with
  // it the destructor's fallback answer and unref, is posted to the main loop where WebKit may be
  // touched.
  return std::shared_ptr<PendingReply>(new PendingReply(reply, context), [](PendingReply* pending) {
    WindowHost::dispatch([pending] { delete pending; });
  });
}

//! One page message: `text` goes to the shell; its result comes back later
//! through the main loop.
void handle_page_message(App& app, ConnectionId connection, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Made before any check so every path below, including a thrown exception, ends with the page
  // answered.
  auto pending = share_reply(reply, jsc_value_get_context(message));
  auto refuse = [&] {
    pending->answer(result_message_text(Json(nullptr), morvane::Failure{"Malformed invoke message"}));
  };
  if (!jsc_value_is_string(message)) {
    refuse();
    return;
  }
  // A null conversion becomes empty text, which the shell then receives and may refuse.
  GCharPtr raw(jsc_value_to_string(message));
  std::string text = raw ? raw.get() : "";

  // Shared and atomic because send may run on another thread and may outlive this function; it
  // only tells the end of this function whether a reply is already on its way.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto send = [pending, sent](std::string result) {
    // Set before posting the answer, so a send that ran during dispatch_page_message is seen by
    // the check below even though the answer itself is still queued.
    sent->store(true);
    WindowHost::dispatch([pending, result = std::move(result)] { pending->answer(result); });
  };
  bool accepted = false;
  // A thrown exception leaves accepted false, so the message is refused below unless send had
  // already run.
  try {
    accepted = dispatch_page_message(app, connection, text, send);
  } catch (const std::exception& error) {
    log_error(std::string("a page message failed: ") + error.what());
  }
  // A refused message may have been answered (it had an id); if not, the page
  // still gets a reply rather than a promise that never settles.
  if (!accepted && !sent->load()) refuse();
}

// ---------------------------------------------------------------------------
// Events

//! What a queued delivery needs to reach the page that asked for it. Read and
//! written on the main thread only; deliveries carry a shared reference.
struct PageSlot {
  // Cleared when the window is destroyed or the host goes away, which stops every queued delivery.
  WebKitWebView* view = nullptr;
  uint64_t generation = 0;  //!< bumped each time a new document replaces the page
};

// Finishes the evaluation only to release its value and read its error; a cancelled evaluation is
// expected and not logged.
void on_event_evaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* raw_error = nullptr;
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  GErrorPtr error(raw_error);
  if (error && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    log_error(std::string("an event did not reach the page: ") + error->message);
  }
}

//! The page's end of the event bus.
class PageSink final : public MessageSink {
 public:
  // The generation is fixed when the sink is made, so the sink stays tied to the document that was
  // current at connection time.
  PageSink(std::shared_ptr<PageSlot> slot, uint64_t generation) : slot_(std::move(slot)), generation_(generation) {}

  void deliver(std::string message_text) override {
    // deliver may run on any thread, so only the slot pointer and generation are captured and
    // checked inside the task, on the main thread, where the slot is written.
    WindowHost::dispatch([slot = slot_, generation = generation_, text = std::move(message_text)] {
      // Messages for a document that has since been replaced are dropped.
      if (slot->view == nullptr || slot->generation != generation) return;
      // The text is spliced in as a JavaScript expression, so it must be JSON.
      if (!Json::accept(text)) {
        log_error("dropped a message for the page that is not JSON");
        return;
      }
      // The guard makes an event that arrives before the page defined its receiver do nothing
      // instead of throwing in the page.
      std::string script = "window.__morvaneIpcReceive && window.__morvaneIpcReceive(" + text + ");";
      // No cancellable and no result use beyond on_event_evaluated: delivery is fire-and-forget,
      // with failures only logged.
      webkit_web_view_evaluate_javascript(slot->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, on_event_evaluated, nullptr);
    });
  }

 private:
  std::shared_ptr<PageSlot> slot_;
  uint64_t generation_;
};

// ---------------------------------------------------------------------------
// Assets

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  // Every failure is reported to the page as not found, whatever its cause.
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The heap copy of the asset span made in build; the span does not own the assets, so they must
  // outlive the web context.
  const auto& assets = *static_cast<const std::span<const AssetEntry>*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Requests for any other host of the scheme are refused before a path is looked at.
  if (uri == nullptr || !is_interface_uri(uri)) {
    finish_with_error(request, "Only morvane://app/ is served");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedAsset asset;
  try {
    // An empty path is served as "/", so the bare origin gets the same document as the root.
    asset = serve_asset(assets, path != nullptr && *path != '\0' ? path : "/");
  } catch (const std::exception& error) {
    log_error(std::string("serving ") + uri + " failed: " + error.what());
    finish_with_error(request, "The file could not be read");
    return;
  }

  // The body moves to the heap so the GBytes can point into it without copying; the free function
  // deletes the string when the last reference to the bytes goes.
  auto* body = new std::string(std::move(asset.body));
  gsize length = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), length, [](gpointer owner) { delete static_cast<std::string*>(owner); }, body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream keeps its own reference to the bytes, so dropping this one leaves the body alive
  // until the response is consumed.
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  // Whatever status serve_asset chose, with the matching reason phrase from libsoup.
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset.status),
                                        soup_status_get_phrase(static_cast<guint>(asset.status)));
  webkit_uri_scheme_response_set_content_type(response.get(), asset.mime.c_str());
  // The content type drives the MIME checks (module scripts need
  // text/javascript); the header copy is what the page sees in fetch().
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.mime.c_str());
  // Every response from the scheme, error statuses included, carries the same
  // Content-Security-Policy.
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// ---------------------------------------------------------------------------
// The host

struct WindowHost::Impl {
  // The loop uses the default main context, the same one dispatch posts to, so posted tasks run
  // inside run.
  Impl(App& app, std::span<const AssetEntry> assets, WindowOptions options)
      : app(app), assets(assets), options(std::move(options)), loop(g_main_loop_new(nullptr, FALSE)) {}

  ~Impl() {
    // Operations are withdrawn first, so no platform command reaches a window that is being torn
    // down.
    app.set_window_operations(nullptr);
    disconnect_page();
    // Deliveries still queued then find no view and drop their message.
    page->view = nullptr;
    if (window != nullptr) {
      // Handlers carrying this Impl are cut before destroying the window; otherwise the destroy
      // signal would call on_window_destroyed on an Impl that is halfway through destruction.
      g_signal_handlers_disconnect_by_data(window, this);
      if (view != nullptr) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(view), this);
        g_signal_handlers_disconnect_by_data(view, this);
      }
      gtk_widget_destroy(window);
    }
    // The content manager is released only after this body, with the members, so its message
    // handler is cut here.
    if (content != nullptr) g_signal_handlers_disconnect_by_data(content.get(), this);
    g_main_loop_unref(loop);
  }

  void build();

  //! A new document replaces the page: its listeners are gone with the old one.
  void connect_page() {
    // Disconnecting first keeps at most one connection to the event bus at a time.
    disconnect_page();
    // Bumping the generation makes sinks of earlier documents, and messages they already queued,
    // drop their deliveries.
    ++page->generation;
    connection = app.events().connect(std::make_shared<PageSink>(page, page->generation));
  }
  void disconnect_page() {
    // Zero stands for no connection, so calling this twice is harmless.
    if (connection != 0) app.events().disconnect(connection);
    connection = 0;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_window_destroyed(GtkWidget*, gpointer data);

  void page_finished_loading() {
    page_loaded = true;
    // The list is taken out before running, so a callback that registers another one, which now
    // sees page_loaded set and dispatches it, never changes the vector being walked.
    auto callbacks = std::exchange(load_callbacks, {});
    for (auto& callback : callbacks) guarded("a page-loaded callback", callback);
  }

  App& app;
  std::span<const AssetEntry> assets;
  WindowOptions options;
  GMainLoop* loop;
  bool quit_requested = false;

  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view = nullptr;  // a child of `window`

  // Shared with every PageSink so queued deliveries can see whether the view is still there and
  // which document is current.
  std::shared_ptr<PageSlot> page = std::make_shared<PageSlot>();
  ConnectionId connection = 0;
  //! The thread that runs the main loop: the only one that may touch the window.
  std::thread::id main_thread = std::this_thread::get_id();
  // Kept by hand: toggle_devtools flips it, and the inspector's closed signal resets it when the
  // inspector is closed from its own window.
  bool devtools_open = false;
  bool page_loaded = false;
  std::vector<std::function<void()>> load_callbacks;
};

gboolean WindowHost::Impl::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  guarded("a page message", [&] { handle_page_message(impl->app, impl->connection, message, reply); });
  // TRUE keeps the reply for this handler; the PendingReply answers it later.
  return TRUE;
}

void WindowHost::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Cleared on every new load, so on_page_loaded callbacks registered meanwhile wait for that
      // load to finish.
      impl->page_loaded = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // The old document (and every listener it registered) is gone now; a
      // load that fails before this point leaves the old page running.
      guarded("connecting the page", [&] { impl->connect_page(); });
      break;
    case WEBKIT_LOAD_FINISHED:
      // Runs the callbacks that on_page_loaded queued while the page was loading.
      impl->page_finished_loading();
      break;
    default:
      break;
  }
}

void WindowHost::Impl::on_window_destroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The same teardown as the destructor, done when GTK destroys the window first; the Impl itself
  // stays alive until the host is destroyed.
  impl->app.set_window_operations(nullptr);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->page->view = nullptr;
  impl->disconnect_page();
  // Set so open will not rebuild the window and run returns at once if called later.
  impl->quit_requested = true;
  g_main_loop_quit(impl->loop);
}

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Only interface addresses may be navigated to; anything else is logged and ignored.
      if (uri != nullptr && is_interface_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log_error(std::string("refused to navigate the window to ") + (uri != nullptr ? uri : "(no address)"));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The interface opens outside addresses through its own command.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // FALSE leaves other decision types to WebKit's default handling.
      return FALSE;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // A navigation the policy refused also ends here; it was reported there.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    log_error(std::string("the interface failed to load from ") + (uri != nullptr ? uri : "?") + ": " +
              error->message);
  }
  // FALSE lets other handlers and WebKit's default handling of the failed load run as well.
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  // Only logged; the page is not reloaded, so the window stays without a live page.
  log_error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's process exceeded its memory limit"
                                                                : "the page's process ended unexpectedly");
}

}  // namespace

void WindowHost::Impl::build() {
  // Website data and cache go to separate subdirectories of the data directory.
  std::string data_directory = (options.data_dir / "webview").string();
  std::string cache_directory = (options.data_dir / "webview-cache").string();
  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_directory.c_str(), "base-cache-directory", cache_directory.c_str(), nullptr));

  context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The span is copied to the heap because the scheme handler needs user data for as long as the
  // registration lives; WebKit frees it through the destroy callback.
  webkit_web_context_register_uri_scheme(
      context.get(), kScheme, on_scheme_request, new std::span<const AssetEntry>(assets),
      [](gpointer data) { delete static_cast<std::span<const AssetEntry>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // Marked secure and CORS-enabled so pages served from the scheme count as a secure context and
  // may fetch from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content.reset(webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-with-reply-received::morvane", G_CALLBACK(on_script_message), this);
  // A null world name registers the handler in the default script world, where the page's own
  // scripts run.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kMessageHandler,
                                                                              nullptr)) {
    log_error("the page's message handler could not be registered");
  }

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
#ifdef MORVANE_DEVELOPMENT
  // Only in development builds; toggle_devtools refuses to act without this setting.
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
#endif

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                      content.get(), "settings", settings.get(), nullptr));
  // From here on, deliveries may reach the view; connect_page still waits for a committed
  // document.
  page->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // The unary plus turns the captureless lambda into a plain function pointer that G_CALLBACK can
  // take.
  auto on_inspector_closed = +[](WebKitWebInspector*, gpointer data) { static_cast<Impl*>(data)->devtools_open = false; };
  g_signal_connect(webkit_web_view_get_inspector(view), "closed", G_CALLBACK(on_inspector_closed), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, kWindowName);
  gtk_window_set_role(GTK_WINDOW(window), kWindowName);
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinimumWidth;
  geometry.min_height = kMinimumHeight;
  // Only the minimum size is hinted; there is no maximum.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
  // The window takes the view as its only child; destroying the window destroys the view.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
}

// ---------------------------------------------------------------------------
// The window as the platform commands see it

namespace {

// GTK reports logical units; multiplying by the integer scale gives device pixels, e.g. 1200 by
// 900 at scale 2 becomes 2400 by 1800.
PixelSize physical_size(int width, int height, int scale) { return {width * scale, height * scale}; }
PixelPosition physical_position(int x, int y, int scale) { return {x * scale, y * scale}; }

MonitorFacts monitor_facts(GdkMonitor* monitor) {
  MonitorFacts facts;
  const char* model = gdk_monitor_get_model(monitor);
  // A monitor without a model name gets an empty name.
  facts.name = model != nullptr ? model : "";
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  facts.position = physical_position(area.x, area.y, scale);
  facts.size = physical_size(area.width, area.height, scale);
  // The work area is the part of the monitor left after panels and docks.
  gdk_monitor_get_workarea(monitor, &area);
  facts.work_position = physical_position(area.x, area.y, scale);
  facts.work_size = physical_size(area.width, area.height, scale);
  facts.scale_factor = scale;
  facts.primary = gdk_monitor_is_primary(monitor) != FALSE;
  return facts;
}

bool prefers_dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean dark = FALSE;
  gchar* raw_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &raw_name, nullptr);
  GCharPtr name(raw_name);
  std::string_view theme = name ? name.get() : "";
  // Dark if the application flag is set or the theme name ends in "-dark" or ":dark":
  // "Adwaita-dark" counts as dark, and "Adwaita" with the flag off does not.
  return dark != FALSE || theme.ends_with("-dark") || theme.ends_with(":dark");
}

}  // namespace

class WindowHost::Operations final : public WindowOperations {
 public:
  explicit Operations(Impl& impl) : impl_(impl) {}

  WindowFacts facts() override {
    // gtk_window throws when called off the main thread or after the window closed, so each
    // Operations method is checked that way before touching GTK.
    GtkWindow* window = gtk_window();
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    WindowFacts facts;
    facts.title = gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : "";
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    facts.inner_size = physical_size(width, height, scale);
    // Until the window has a GdkWindow, position stays at its default and the outer size equals
    // the inner size.
    facts.outer_size = facts.inner_size;
    GdkWindowState state{};
    if (surface != nullptr) {
      int x = 0;
      int y = 0;
      gdk_window_get_origin(surface, &x, &y);
      facts.inner_position = physical_position(x, y, scale);
      GdkRectangle frame{};
      // Frame extents include the decorations, while the origin above is the top-left of the
      // client area.
      gdk_window_get_frame_extents(surface, &frame);
      facts.outer_position = physical_position(frame.x, frame.y, scale);
      facts.outer_size = physical_size(frame.width, frame.height, scale);
      state = gdk_window_get_state(surface);
    }
    facts.scale_factor = scale;
    facts.dark_theme = prefers_dark_theme();
    // Either check counts, so the window is reported focused when it is the active window or has
    // toplevel focus.
    facts.focused = gtk_window_is_active(window) != FALSE || gtk_window_has_toplevel_focus(window) != FALSE;
    facts.maximized = gtk_window_is_maximized(window) != FALSE;
    facts.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    facts.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    facts.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    facts.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
    facts.resizable = gtk_window_get_resizable(window) != FALSE;
    facts.decorated = gtk_window_get_decorated(window) != FALSE;
    facts.enabled = gtk_widget_get_sensitive(GTK_WIDGET(window)) != FALSE;
    facts.closable = gtk_window_get_deletable(window) != FALSE;
    // GTK has no separate switches: a resizable window can be maximised, and
    // an ordinary one minimised.
    facts.maximizable = facts.resizable;
    facts.minimizable = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL;

    // gtk_window has checked that the view is still there.
    GtkWidget* view = GTK_WIDGET(impl_.view);
    facts.webview_size =
        physical_size(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale);
    int view_x = 0;
    int view_y = 0;
    gtk_widget_translate_coordinates(view, GTK_WIDGET(window), 0, 0, &view_x, &view_y);
    facts.webview_position = physical_position(view_x, view_y, scale);
    facts.zoom = webkit_web_view_get_zoom_level(impl_.view);
    return facts;
  }

  std::vector<MonitorFacts> monitors() override {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk_window()));
    std::vector<MonitorFacts> monitors;
    // Monitors are collected in GDK's order, which does not put the primary one first; each
    // carries its own primary flag.
    int count = gdk_display_get_n_monitors(display);
    for (int index = 0; index < count; ++index) {
      monitors.push_back(monitor_facts(gdk_display_get_monitor(display, index)));
    }
    return monitors;
  }

  std::optional<MonitorFacts> current_monitor() override {
    GtkWidget* window = GTK_WIDGET(gtk_window());
    GdkWindow* surface = gtk_widget_get_window(window);
    // A window not yet realised has no GdkWindow and so no monitor.
    if (surface == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window), surface);
    if (monitor == nullptr) return std::nullopt;
    return monitor_facts(monitor);
  }

  PixelPosition cursor_position() override {
    GtkWidget* window = GTK_WIDGET(gtk_window());
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window)));
    // A display without a pointer device makes the command fail instead of reporting a made-up
    // position.
    if (pointer == nullptr) throw std::runtime_error("this display has no pointer");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Scaled by the window's own scale factor, like the other positions this class reports.
    return physical_position(x, y, gtk_widget_get_scale_factor(window));
  }

  void set_title(const std::string& title) override { gtk_window_set_title(gtk_window(), title.c_str()); }
  // Arguments go to GTK unchanged, in its logical units, while facts reports device pixels: at
  // scale 2, an inner width of 2400 from facts corresponds to a set_size width of 1200.
  void set_size(int width, int height) override { gtk_window_resize(gtk_window(), width, height); }
  void set_position(int x, int y) override { gtk_window_move(gtk_window(), x, y); }
  // Presenting raises the window and asks the window manager to give it focus.
  void set_focus() override { gtk_window_present(gtk_window()); }
  void toggle_maximize() override {
    GtkWindow* window = gtk_window();
    // A window that cannot be resized is left as it is, matching facts, which reports such a
    // window as not maximisable.
    if (!gtk_window_get_resizable(window)) return;
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  }
  // Behaves like the window manager's close button; when the window is destroyed,
  // on_window_destroyed ends the main loop.
  void close() override { gtk_window_close(gtk_window()); }
  void set_zoom(double zoom) override {
    // Rejects NaN, infinities, zero and negatives; 1.5, for example, is passed on as it is.
    if (!std::isfinite(zoom) || zoom <= 0) throw std::invalid_argument("a zoom level must be above 0");
    // Called only for its thread and open-window checks.
    gtk_window();
    webkit_web_view_set_zoom_level(impl_.view, zoom);
  }
  void toggle_devtools() override {
    gtk_window();
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(impl_.view))) {
      throw std::runtime_error("the developer tools are off in this build");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl_.view);
    if (impl_.devtools_open) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    // Flipped after the call, so it reflects the request just made.
    impl_.devtools_open = !impl_.devtools_open;
  }

 private:
  //! The window, checked to be there and touched from the main thread only.
  GtkWindow* gtk_window() {
    // Checked first, so a call from another thread fails even when the window is open.
    if (std::this_thread::get_id() != impl_.main_thread) {
      throw std::logic_error("the window is only reachable from its main thread");
    }
    if (impl_.window == nullptr || impl_.view == nullptr) throw std::runtime_error("the window is closed");
    return GTK_WINDOW(impl_.window);
  }

  Impl& impl_;
};

bool init_window_system(int* argc, char*** argv) {
  g_set_prgname("morvane");
  g_set_application_name(kWindowTitle);
  // gtk_init_check reports failure instead of ending the process when no display can be opened.
  return gtk_init_check(argc, argv) != FALSE;
}

// Nothing is built yet; open builds the window.
WindowHost::WindowHost(App& app, std::span<const AssetEntry> assets, WindowOptions options)
    : impl_(std::make_unique<Impl>(app, assets, std::move(options))) {}

WindowHost::~WindowHost() = default;

void WindowHost::open() {
  // Does nothing when the window exists or a quit was requested, so a closed window is never
  // rebuilt.
  if (impl_->window != nullptr || impl_->quit_requested) return;
  impl_->build();
  // Registered before the load starts, so commands from the page find the window from its first
  // message.
  impl_->app.set_window_operations(std::make_shared<Operations>(*impl_));
  // The page gets its event connection when its document commits.
  webkit_web_view_load_uri(impl_->view, kInterfaceUri);
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
  gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
}

void WindowHost::run() {
  if (impl_->quit_requested) return;
  // Blocks until quit or the window's destruction stops the loop; the flag check above keeps a
  // quit that came earlier from being lost.
  g_main_loop_run(impl_->loop);
}

void WindowHost::quit() {
  // The flag also makes a later open and run return at once.
  impl_->quit_requested = true;
  g_main_loop_quit(impl_->loop);
}

void WindowHost::dispatch(std::function<void()> fn) {
  using Task = std::function<void()>;
  // Callable from any thread; the task runs once on the main loop at default priority, exceptions
  // are logged by guarded, and the destroy callback frees the heap copy.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("a task on the main loop", *static_cast<Task*>(data));
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(fn)), [](gpointer data) { delete static_cast<Task*>(data); });
}

void WindowHost::on_page_loaded(std::function<void()> callback) {
  if (impl_->page_loaded) {
    // Even when the page is loaded, the callback is posted rather than called inline, so it never
    // runs inside the caller.
    dispatch(std::move(callback));
  } else {
    impl_->load_callbacks.push_back(std::move(callback));
  }
}

namespace {

using ScriptCallback = std::function<void(morvane::Result<std::string>)>;

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the callback allocated in run_javascript, so it is freed on every
  // path.
  std::unique_ptr<ScriptCallback> callback(static_cast<ScriptCallback*>(data));
  GError* raw_error = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  GErrorPtr error(raw_error);

  std::optional<morvane::Result<std::string>> outcome;
  if (error) {
    outcome.emplace(morvane::Failure{error->message});
  } else if (jsc_value_is_string(value.get())) {
    outcome.emplace(std::string(GCharPtr(jsc_value_to_string(value.get())).get()));
  } else if (GCharPtr json{jsc_value_to_json(value.get(), 0)}) {
    outcome.emplace(std::string(json.get()));
  } else {
    outcome.emplace(morvane::Failure{"the script's value has no JSON form"});
  }
  // The callback's exceptions are logged and go no further into WebKit.
  guarded("a script callback", [&] { (*callback)(std::move(*outcome)); });
}

}  // namespace

void WindowHost::run_javascript(const std::string& function_body, ScriptCallback callback) {
  if (impl_->view == nullptr) {
    // A closed view fails through the main loop too, so the callback always runs later on the main
    // thread, never inside this call.
    dispatch([callback = std::move(callback)] { callback(morvane::Failure{"the window is not open"}); });
    return;
  }
  // The text is the body of an async function, called with no arguments in the default world; the
  // heap callback is passed as user data for on_script_finished.
  webkit_web_view_call_async_javascript_function(impl_->view, function_body.c_str(),
                                                 static_cast<gssize>(function_body.size()), nullptr, nullptr, nullptr,
                                                 nullptr, on_script_finished, new ScriptCallback(std::move(callback)));
}

std::pair<int, int> WindowHost::window_size() const {
  // Sizes are GTK's logical units; a closed window reports 0 by 0.
  if (impl_->window == nullptr) return {0, 0};
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
  return {width, height};
}

void WindowHost::request_size(int width, int height) {
  // Ignored once the window is gone.
  if (impl_->window != nullptr) gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

}  // namespace shell::platform
