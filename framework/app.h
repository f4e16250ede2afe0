#pragma once
// The application handle of our desktop web-view framework: managed state,
// windows and web views by label, commands with permission checks, events,
// run-on-main-thread, exit and restart.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/fault.h"

class QWebEngineProfile;
class QWebEngineNewWindowRequest;
class QApplication;

namespace fw {

class App;
class Window;
class WebView;
class Stores;
class WindowStateKeeper;
class SingleInstance;
class ContentProfiles;

// One-shot answer channel of a command call. Safe to use from any thread;
// the answer is delivered on the main thread. A second answer is ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string error_text) = 0;
};

struct InvokeCall {
  std::string command;
  // The parsed argument object (none when none was sent). Shared and read-only:
  // copies stay cheap, and this header needs only the forward declaration.
  std::shared_ptr<const nlohmann::json> args;
  bool bytes_payload = false;  // the page sent raw bytes instead of an object
  QString webview_label;
  QString window_label;
  QUrl url;  // the URL of the document that made the call (committed, never a pending one)
  std::shared_ptr<Responder> responder;
};

enum class WindowEventKind { Resized, Moved, CloseRequested, Focused, Unfocused, ScaleFactorChanged, Destroyed, ThemeChanged };

struct WindowEvent {
  WindowEventKind kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

using CommandHandler = std::function<bool(App&, InvokeCall&)>;
using SetupHook = std::function<std::optional<std::string>(App&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
using SecondInstanceHook = std::function<void(App&, const QStringList& args, const QString& cwd)>;

// What the program compiles in about itself.
struct Config {
  QString product_name;
  QString version;
  QString identifier;
  // Content-Security-Policy of the program's own pages: directive -> sources.
  std::map<std::string, std::string> csp;
  QString asset_scheme = "app";
  QString asset_host = "localhost";
};

struct Context {
  Config config;
  // The windows' default icon, in several sizes; empty when it could not be loaded.
  std::vector<QImage> window_icon;
  std::vector<acl::Manifest> manifests;
  std::vector<acl::Capability> capabilities;
  const AssetTable* assets = nullptr;
};

struct ServiceSettings {
  std::optional<SecondInstanceHook> single_instance;
  bool logging = false;
  qint64 log_max_bytes = 2'000'000;
  bool window_state = false;
  std::set<QString> window_state_deny;
  unsigned window_state_flags = 63;
  bool store = false;
  bool opener = false;
  bool clipboard = false;
  bool notification = false;
  bool process = false;
  std::optional<QString> updater_pubkey;
};

// A request to show another page in a web view, or in a new window.
struct NavigationRequest {
  enum class Kind { Link, Typed, Form, BackForward, Reload, Redirect, Other };
  QUrl url;
  Kind kind = Kind::Other;
  bool main_frame = true;
  bool new_window = false;      // window.open, target=_blank and the like
  bool user_initiated = false;  // new windows: opened by a click or key press
};
// Decides a navigation of the view's page: false refuses it. For a new-window
// request the answer is not used; such requests open nothing unless
// WebViewSpec::on_new_window takes them.
using NavigationHook = std::function<bool(WebView&, const NavigationRequest&)>;
using NewWindowHook = std::function<void(WebView&, QWebEngineNewWindowRequest&)>;

// The program's own pages only: main-frame navigations stay on the asset
// origin; a link or a user-opened window to http(s) goes to the system
// opener instead, as a link of the program's own UI would.
NavigationHook own_pages_only();

// Settings of a web view made by code.
struct WebViewSpec {
  QString label;
  QUrl url;  // relative URLs resolve against the asset origin
  // Shows web content whatever its first URL (none included): it gets the
  // content profile, never the one of the program's own pages.
  bool web_content = false;
  QRectF bounds;  // logical pixels inside the window
  bool auto_resize = false;  // follow the window's client area
  bool transparent = false;
  bool focus = true;
  bool visible = true;
  NavigationHook on_navigation;  // none: every navigation goes ahead
  NewWindowHook on_new_window;   // none: new windows are not opened
  // The engine's own context menu (Back, Reload, Save page, View source…) belongs to web
  // pages. A view that draws the program's own chrome shows none, except the edit actions
  // over editable text.
  bool edit_menu_only = false;
  // One of the program's own pages, of the same origin as `url`: the page is
  // opened by that view's page, so the engine keeps both in one renderer
  // process instead of starting another.
  WebView* same_process_as = nullptr;
  // Runs in every document of the view before the page's own scripts.
  QString start_script;
};

// Settings of a window made by code.
struct WindowSpec {
  QString label;
  QString title;
  QSizeF inner_size{800, 600};
  std::optional<QSizeF> min_inner_size;
  bool maximized = false;
  bool centered = false;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool transparent = false;
  bool skip_taskbar = false;
  bool always_on_top = false;
  Window* owner = nullptr;  // owned top-level window: stays above, goes with it
  // Placed and stacked by the program alone, with no window manager's frame
  // around it (whose own background would show as the window goes).
  bool unmanaged = false;
  // The theme's background from the first frame, before any page has drawn.
  std::optional<bool> dark_theme;
  // Never saved nor restored: a passing window whose label a later one may carry again.
  bool transient = false;
  // A web view put in before the window is first shown. Made after its window
  // was shown, the view would make Qt destroy the window and create it again
  // with a surface it can draw to: a flash on screen and a window id that
  // changes under whoever holds it.
  std::optional<WebViewSpec> page;
};

class App : public QObject {
  Q_OBJECT
 public:
  // The running application, once built.
  static App& instance();

  // Managed state: one object per type, registered before build.
  template <class T>
  T& state() {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) fault(std::string("state() called before manage() for ") + state_name<T>());
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  T* try_state() {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  const Config& config() const { return context_.config; }
  const AssetTable* assets() const { return context_.assets; }
  acl::Authority& authority() { return *authority_; }
  std::optional<std::string> add_capability(const acl::Capability& cap);

  QUrl asset_origin() const;
  bool is_local_url(const QUrl& url) const;
  // Made while the program runs and served beside the compiled-in assets at
  // that path (main thread only); empty bytes take it away.
  void serve(const QString& path, const QByteArray& bytes, const QByteArray& mime);
  std::optional<std::pair<QByteArray, QByteArray>> served(const QString& path) const;
  QString data_dir() const { return data_dir_; }
  QString log_file() const { return log_file_; }
  // The profile of the program's own pages.
  QWebEngineProfile* profile() const { return profile_; }
  // The profile of web content (every page not served by the program itself).
  QWebEngineProfile* content_profile();
  // Runs for the content profile in use and for every fresh one after a wipe.
  void on_content_profile(std::function<void(QWebEngineProfile*)> setup);
  // Clears all browsing data: cookies and cache of the program's pages, and
  // everything web content stored. An error text when it cannot. Any thread;
  // once it has answered, a quit still leaves the next start nothing of it.
  // Web content's pages still open keep the old data until they close.
  std::optional<std::string> clear_browsing_data();
  // Makes the next clear_browsing_data certain now, before anything else it
  // goes with: a fresh profile's name goes on disk, so a start after whatever
  // ends this run uses it and removes what web content stored until then.
  // Pages keep their data until clear_browsing_data moves to that name. Any
  // thread; an error text when the name cannot be written.
  std::optional<std::string> commit_browsing_data_clear();
  // Runs `done` on the main thread once no page uses what clear_browsing_data
  // replaced and its folders are gone; dropped unrun at shutdown.
  void when_browsing_data_gone(std::function<void()> done);
  // True once the main loop has ended: nothing posted to it runs any more.
  bool shutting_down() const { return shutting_down_; }
  Stores* stores() const { return stores_.get(); }

  // Windows and web views by label (main thread).
  Window* get_window(const QString& label) const;
  WebView* get_webview(const QString& label) const;
  std::vector<Window*> windows() const;
  std::vector<WebView*> webviews() const;
  Window* build_window(const WindowSpec& spec, QString* error);

  // Emits an event to one web view only. Any thread. Returns an error text for a bad name.
  std::optional<std::string> emit_to(const QString& webview_label, const std::string& event, const std::string& payload_json);

  // Runs fn on the main thread and waits for it (runs inline when already there).
  void run_on_main_thread(const std::function<void()>& fn);
  // Posts fn to the main thread without waiting.
  void post_to_main_thread(std::function<void()> fn);
  // Runs fn on the worker pool.
  void spawn(std::function<void()> fn);
  static bool on_main_thread();

  // Ends the event loop with a code; restart also starts a fresh copy once
  // this one has let go of everything.
  void exit(int code);
  void restart();

  // Used by the bridge: whether a page may call the command, checked before
  // its arguments are read (the refusal's text, or nothing).
  std::optional<std::string> refusal(const std::string& command, const QString& webview_label,
                                     const QString& window_label, const QUrl& url) const;
  // Used by the bridge: one command call from a page, already admitted by refusal().
  void handle_invoke(WebView* view, InvokeCall call);

  // Internal bookkeeping from windows.
  void window_event(Window& window, WindowEvent& event);
  void window_closed(Window* window);
  void register_webview(WebView* view);
  void unregister_webview(WebView* view);

  // Runs the event loop, then ends the process with its code: windows, stores
  // and the web engine are closed down first, so nothing written late is lost.
  [[noreturn]] void exec_and_exit();
  // Runs the event loop only (tests and benchmarks end the process themselves).
  int exec();
  ~App() override;

 private:
  friend class Builder;
  App() = default;
  template <class T>
  static std::string state_name() {
    if constexpr (requires { T::kStateName; }) return T::kStateName;
    else return typeid(T).name();
  }
  bool handle_plugin(WebView* view, InvokeCall& call);
  bool window_denied(const QString& label) const {
    return services_.window_state_deny.count(label) > 0 || transient_windows_.count(label) > 0;
  }
  void shutdown();
  // Every end of the event loop goes through here.
  void quit_loop(int code);

  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::map<QString, std::pair<QByteArray, QByteArray>> served_;  // path -> bytes, mime
  Context context_;
  ServiceSettings services_;
  std::unique_ptr<acl::Authority> authority_;
  CommandHandler command_handler_;
  SetupHook setup_hook_;
  WindowEventHook window_event_hook_;
  QString data_dir_;
  QString log_file_;
  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<ContentProfiles> content_;  // made on first use
  // The newest name commit_browsing_data_clear put on disk and no clear has moved to yet.
  std::mutex committed_mutex_;
  QString committed_name_;
  std::uint64_t committed_serial_ = 0;
  ContentProfiles& content();
  std::unique_ptr<Stores> stores_;
  std::unique_ptr<WindowStateKeeper> window_state_;
  std::set<QString> transient_windows_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::vector<QPointer<Window>> windows_;
  std::map<QString, QPointer<WebView>> webviews_;
  // Read from workers too: once set, nobody on the main thread answers them.
  std::atomic<bool> shutting_down_{false};
  bool restart_requested_ = false;
};

// Configures an App before it exists: services, managed state, hooks.
class Builder {
 public:
  Builder();
  ServiceSettings& services() { return services_; }
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto key = std::type_index(typeid(T));
    if (states_.count(key)) fault(std::string("state for type '") + App::state_name<T>() + "' is already being managed");
    states_[key] = std::move(value);
  }
  void invoke_handler(CommandHandler h) { command_handler_ = std::move(h); }
  void setup(SetupHook h) { setup_hook_ = std::move(h); }
  void on_window_event(WindowEventHook h) { window_event_hook_ = std::move(h); }

  // Registers the asset scheme, creates the Qt application and the services.
  // On a second launch hands over to the running instance and ends the process.
  // Returns nullptr and an error text when the application cannot be built.
  App* build(int& argc, char** argv, Context context, std::string* error);

 private:
  // Ends this start where another instance runs on the data folder, or where
  // none can be ruled out, saying why also in a window.
  static void claim_single_instance(App& app, const SecondInstanceHook& hook);

  ServiceSettings services_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler command_handler_;
  SetupHook setup_hook_;
  WindowEventHook window_event_hook_;
};

// Registers a custom scheme with host syntax; must run before QApplication exists.
void register_asset_scheme(const QString& scheme);
// Picks how web views draw (OpenGL, or software where OpenGL cannot serve)
// and says which, for the log. After the QApplication is built, before the
// web engine starts.
std::string choose_rendering();

}  // namespace fw
