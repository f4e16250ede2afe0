#include "framework/app.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPixmap>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QQuickWindow>
#include <QWebEngineUrlScheme>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "framework/asset_protocol.h"
#include "framework/files.h"
#include "framework/json.h"
#include "framework/log.h"
#include "framework/profiles.h"
#include "framework/single_instance.h"
#include "framework/store.h"
#include "framework/updater.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "framework/window_state.h"

// Resources of a static library must be initialised by hand, outside any namespace.
static void init_framework_resources() { Q_INIT_RESOURCE(framework); }

namespace fw {

namespace {
App* g_app = nullptr;
constexpr const char* kTarget = "fw::app";

std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }

// Log-out, shutdown and `kill` end the program the way a quit does: the
// handler only writes to a pipe; the event loop reads it and quits, so the
// usual save-then-close path runs.
int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void install_quit_signals(App* app) {
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
    unsigned char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) > 0) {
    }
    log_info(kTarget, "quit signal received; closing down");
    app->exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signo, &action, nullptr);
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}
}  // namespace

void register_asset_scheme(const QString& scheme) {
  QWebEngineUrlScheme s(scheme.toLatin1());
  s.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Not LocalScheme: that would stop the page's requests to http(s).
  s.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(s);
}

// The web views draw through Qt Quick, with OpenGL where a context can be
// made current; where none can, Qt Quick draws in software. A backend chosen
// in the environment is left as it is.
std::string choose_rendering() {
  for (const char* name : {"QT_QUICK_BACKEND", "QMLSCENE_DEVICE", "QSG_RHI_BACKEND"})
    if (!qEnvironmentVariableIsEmpty(name)) return std::string("as set by ") + name;
  auto software = [](const std::string& why) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return "software (" + why + ")";
  };
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!surface.isValid() || !context.create()) return software("no OpenGL context");
  if (!context.makeCurrent(&surface)) return software("an OpenGL context cannot be made current");
  const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const std::string name = renderer ? renderer : "";
  context.doneCurrent();
  return "OpenGL (" + name + ")";
}

App& App::instance() {
  if (!g_app) fault("the application is not built yet");
  return *g_app;
}

bool App::on_main_thread() { return qApp && QThread::currentThread() == qApp->thread(); }

QUrl App::asset_origin() const {
  QUrl u;
  u.setScheme(context_.config.asset_scheme);
  u.setHost(context_.config.asset_host);
  u.setPath("/");
  return u;
}

void App::serve(const QString& path, const QByteArray& bytes, const QByteArray& mime) {
  if (bytes.isEmpty()) served_.erase(path);
  else served_[path] = {bytes, mime};
}

std::optional<std::pair<QByteArray, QByteArray>> App::served(const QString& path) const {
  auto it = served_.find(path);
  if (it == served_.end()) return std::nullopt;
  return it->second;
}

bool App::is_local_url(const QUrl& url) const {
  return url.scheme() == context_.config.asset_scheme && url.host() == context_.config.asset_host && url.port() == -1;
}

std::optional<std::string> App::add_capability(const acl::Capability& cap) { return authority_->add_capability(cap); }

Window* App::get_window(const QString& label) const {
  for (const auto& w : windows_)
    if (w && w->label() == label) return w.data();
  return nullptr;
}

WebView* App::get_webview(const QString& label) const {
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second.data();
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  for (const auto& w : windows_)
    if (w) out.push_back(w.data());
  return out;
}

std::vector<WebView*> App::webviews() const {
  std::vector<WebView*> out;
  for (const auto& [k, v] : webviews_)
    if (v) out.push_back(v.data());
  return out;
}

Window* App::build_window(const WindowSpec& spec, QString* error) {
  if (get_window(spec.label)) {
    if (error) *error = QStringLiteral("a window with label `%1` already exists").arg(spec.label);
    return nullptr;
  }
  auto* w = new Window(*this, spec);
  windows_.push_back(w);
  bool maximized = spec.maximized;
  if (spec.transient) {
    transient_windows_.insert(spec.label);
    // What an older run kept under this label belonged to another window.
    if (window_state_) window_state_->forget(spec.label);
  }
  if (spec.page && !w->add_child(*spec.page, error)) {
    w->destroy();
    return nullptr;
  }
  // After the page: a web view's arrival makes Qt create the native window
  // anew, and the new one forgets a maximised or full-screen state set before.
  bool restored_visible = false;
  if (window_state_ && !window_denied(spec.label)) restored_visible = window_state_->restore(spec.label, w->widget());
  if (spec.visible || restored_visible) {
    if (w->widget()->isMaximized() || w->widget()->isFullScreen()) w->widget()->show();
    else if (maximized && (!window_state_ || !window_state_->state(spec.label).has_value())) w->widget()->showMaximized();
    else w->widget()->show();
    if (spec.visible && spec.focused) w->set_focus();
  } else if (maximized) {
    w->widget()->setWindowState(w->widget()->windowState() | Qt::WindowMaximized);
  }
  return w;
}

void App::register_webview(WebView* view) { webviews_[view->label()] = view; }

void App::unregister_webview(WebView* view) {
  auto it = webviews_.find(view->label());
  if (it != webviews_.end() && (it->second.isNull() || it->second.data() == view)) webviews_.erase(it);
}

std::optional<std::string> App::emit_to(const QString& label, const std::string& event, const std::string& payload) {
  if (!valid_event_name(event))
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  auto deliver = [this, label, event, payload] {
    if (WebView* v = get_webview(label)) v->deliver(event, payload);
  };
  if (on_main_thread()) deliver();
  else post_to_main_thread(deliver);
  return std::nullopt;
}

void App::run_on_main_thread(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Once the loop has ended nobody would answer: waiting would hang the exit.
  if (shutting_down_) return;
  QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
}

void App::post_to_main_thread(std::function<void()> fn) {
  QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

void App::spawn(std::function<void()> fn) { QThreadPool::globalInstance()->start(std::move(fn)); }

void App::quit_loop(int code) {
  // From here on a later start is not taken: it waits for this one to end.
  if (single_instance_) single_instance_->stop_taking();
  QCoreApplication::exit(code);
}

void App::exit(int code) {
  if (single_instance_) single_instance_->stop_taking();
  auto quit = [this, code] { quit_loop(code); };
  if (on_main_thread()) quit();
  else post_to_main_thread(quit);
}

void App::restart() {
  // Never inline: the caller may be a page whose bridge the shutdown deletes.
  post_to_main_thread([this] {
    restart_requested_ = true;
    quit_loop(0);
  });
}

void App::window_event(Window& window, WindowEvent& event) {
  if (window_event_hook_) window_event_hook_(window, event);
}

void App::window_closed(Window* window) {
  if (window_state_ && !window_denied(window->label())) {
    window_state_->capture(window->label(), window->widget(), window->kept_fullscreen());
    window_state_->save_later();
  }
  WindowEvent ev{WindowEventKind::Destroyed};
  window_event(*window, ev);
  for (auto& c : window->children())
    if (c) unregister_webview(c.data());
  std::erase_if(windows_, [&](const QPointer<Window>& p) { return !p || p.data() == window; });
  window->deleteLater();
  // The program ends once no window is left; nothing ever prevents that exit.
  if (windows_.empty() && !shutting_down_) quit_loop(0);
}

std::optional<std::string> App::refusal(const std::string& command, const QString& webview_label,
                                        const QString& window_label, const QUrl& url) const {
  if (authority_->allowed(command, webview_label.toStdString(), window_label.toStdString(), url, is_local_url(url)))
    return std::nullopt;
  // A name no permission knows is no command at all.
  return authority_->known(command) ? acl::not_allowed_text(command) : not_found_text(command);
}

void App::handle_invoke(WebView* view, InvokeCall call) {
  if (call.command.rfind("plugin:", 0) == 0) {
    if (!handle_plugin(view, call)) call.responder->reject(not_found_text(call.command));
    return;
  }
  if (!command_handler_ || !command_handler_(*this, call)) call.responder->reject(not_found_text(call.command));
}

namespace {

// One framework command as the page sent it, with its caller.
struct PluginCall {
  App& app;
  WebView* view;
  InvokeCall& call;
  const nlohmann::json& args;

  void ok(const nlohmann::json& v = nullptr) const { call.responder->resolve(compact_json(v)); }
  void fail(const std::string& e) const { call.responder->reject(e); }
  std::optional<std::string> str(const char* key) const {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  std::optional<int64_t> integer(const char* key) const {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  }
};

// A body answers its call and returns true; false leaves the command unknown
// (a plugin that is not set up).
using PluginBody = bool (*)(const PluginCall&);

bool event_listen(const PluginCall& c) {
  auto event = c.str("event");
  auto handler = c.integer("handler");
  if (!event || !handler) return c.fail("invalid args for command listen: `event` and `handler` are required"), true;
  if (!valid_event_name(*event)) return c.fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."), true;
  return c.ok(c.view->listen(*event, static_cast<int>(*handler))), true;
}

bool event_unlisten(const PluginCall& c) {
  auto event = c.str("event");
  auto id = c.integer("eventId");
  if (!event || !id) return c.fail("invalid args for command unlisten: `event` and `eventId` are required"), true;
  c.view->unlisten(*event, static_cast<int>(*id));
  return c.ok(), true;
}

bool store_load(const PluginCall& c) {
  Stores* stores = c.app.stores();
  if (!stores) return false;
  auto path = c.str("path");
  if (!path) return c.fail("invalid args for command load: `path` is required"), true;
  nlohmann::json defaults = nlohmann::json::object();
  int auto_save = 100;
  if (auto o = c.args.find("options"); o != c.args.end() && o->is_object()) {
    if (auto d = o->find("defaults"); d != o->end() && d->is_object()) defaults = *d;
    if (auto s = o->find("autoSave"); s != o->end()) {
      if (s->is_number_integer()) auto_save = static_cast<int>(s->get<int64_t>());
      else if (s->is_boolean() && !s->get<bool>()) auto_save = -1;
    }
  }
  QString error;
  StoreOptions options;
  options.defaults = defaults;
  if (auto_save >= 0) options.auto_save_ms = auto_save;
  auto store = stores->open(QString::fromStdString(*path), options, &error);
  if (!store) return c.fail(error.toStdString()), true;
  return c.ok(c.view->add_resource(store)), true;
}

bool store_get_or_set(const PluginCall& c) {
  if (!c.app.stores()) return false;
  auto rid = c.integer("rid");
  auto key = c.str("key");
  auto store = rid ? c.view->resource(static_cast<int>(*rid)) : nullptr;
  if (!store) return c.fail("resource id " + std::to_string(rid.value_or(-1)) + " is invalid"), true;
  if (!key) return c.fail("invalid args: `key` is required"), true;
  if (c.call.command == "plugin:store|get") {
    auto v = store->get(*key);
    return c.ok(nlohmann::json::array({v ? *v : nlohmann::json(nullptr), v.has_value()})), true;
  }
  auto found = c.args.find("value");
  nlohmann::json value = found == c.args.end() ? nlohmann::json(nullptr) : *found;
  if (auto refused = c.app.stores()->page_write_refusal(store->name(), *key, value)) return c.fail(*refused), true;
  // Answered once the change is on the disk, or with why it is not.
  store->set_from_page(*key, std::move(value),
                       [responder = c.call.responder](std::optional<std::string> problem) {
                         if (problem) responder->reject(*problem);
                         else responder->resolve("null");
                       });
  return true;
}

bool resources_close(const PluginCall& c) {
  auto rid = c.integer("rid");
  if (!rid || !c.view->close_resource(static_cast<int>(*rid)))
    return c.fail("resource id " + std::to_string(rid.value_or(-1)) + " is invalid"), true;
  return c.ok(), true;
}

// Window and web-view commands act only on the caller's own window, and on web
// views inside it.
template <void (Window::*action)()>
bool own_window(const PluginCall& c) {
  Window* w = c.view->window();
  if (!w) return c.fail("window not found"), true;
  (w->*action)();
  return c.ok(), true;
}

bool toggle_maximize(const PluginCall& c) {
  Window* w = c.view->window();
  if (!w) return c.fail("window not found"), true;
  // The internal form is the title bar's double click, which a fixed-size window ignores.
  if (c.call.command == "plugin:window|toggle_maximize" || w->resizable()) w->toggle_maximize();
  return c.ok(), true;
}

// The caller's own web view, or another one of its window named by `label`:
// a page can hand the keyboard back to the view it took it from.
bool set_webview_focus(const PluginCall& c) {
  WebView* target = c.view;
  if (auto label = c.str("label"); label && *label != c.view->label().toStdString()) {
    target = c.app.get_webview(QString::fromStdString(*label));
    if (!target || target->window() != c.view->window()) return c.fail("webview not found"), true;
  }
  target->set_focus();
  return c.ok(), true;
}

struct PluginCommand {
  std::string_view name;
  PluginBody body;
};

constexpr PluginCommand kPluginCommands[] = {
    {"plugin:event|listen", event_listen},
    {"plugin:event|unlisten", event_unlisten},
    {"plugin:store|load", store_load},
    {"plugin:store|get", store_get_or_set},
    {"plugin:store|set", store_get_or_set},
    {"plugin:resources|close", resources_close},
    {"plugin:window|minimize", own_window<&Window::minimize>},
    {"plugin:window|toggle_maximize", toggle_maximize},
    {"plugin:window|internal_toggle_maximize", toggle_maximize},
    {"plugin:window|close", own_window<&Window::close>},
    {"plugin:window|start_dragging", own_window<&Window::start_dragging>},
    {"plugin:webview|set_webview_focus", set_webview_focus},
};

}  // namespace

bool App::handle_plugin(WebView* view, InvokeCall& call) {
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& args = call.args && call.args->is_object() ? *call.args : empty;
  for (const auto& c : kPluginCommands)
    if (c.name == call.command) return c.body(PluginCall{*this, view, call, args});
  return false;
}

void App::exec_and_exit() {
  int code = exec();
  QStringList args = QCoreApplication::arguments();
  QString program = QCoreApplication::applicationFilePath();
  bool restart = restart_requested_;
  // The saves the quit queued, and those of the last turns of the loop, are
  // on the disk before the process ends; their answers still find the
  // application.
  wait_for_file_writes();
  // Drop what is still queued: a worker waiting on a queued call is released.
  QCoreApplication::removePostedEvents(nullptr);
  // Deleting the application tears the web engine down, which writes out what
  // it still holds (cookies among it).
  delete qApp;
  if (restart) {
    args.removeFirst();
    // It waits for the guard below.
    QProcess::startDetached(program, args);
  }
  // Last, once nothing more is written: a start that finds the guard free may
  // clear temporaries and open the same profile.
  single_instance_.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

int App::exec() {
  // The setup hook runs once the loop has started.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!setup_hook_) return;
        if (auto err = setup_hook_(*this)) fault("Failed to setup app: " + *err);
      },
      Qt::QueuedConnection);
  int code = QApplication::exec();
  shutdown();
  return code;
}

void App::shutdown() {
  if (shutting_down_.exchange(true)) return;
  if (single_instance_) single_instance_->stop_taking();
  if (window_state_)
    for (Window* w : windows())
      if (!window_denied(w->label())) window_state_->capture(w->label(), w->widget(), w->kept_fullscreen());
  // The windows go at once, before any write: a slow disk keeps no frozen
  // window on screen. Views and pages must go before the profile.
  for (Window* w : windows()) delete w;
  windows_.clear();
  webviews_.clear();
  // Queued only; the exit waits for them. Files that hold what is in memory
  // already are not written again.
  if (window_state_) window_state_->save_later();
  if (stores_) stores_->save_unsaved_later();
  content_.reset();
  delete profile_;
  profile_ = nullptr;
}

ContentProfiles& App::content() {
  if (!content_) content_ = std::make_unique<ContentProfiles>(data_dir_);
  return *content_;
}

QWebEngineProfile* App::content_profile() {
  return content().current();
}

void App::on_content_profile(std::function<void(QWebEngineProfile*)> setup) {
  content().on_created(std::move(setup));
}

std::optional<std::string> App::commit_browsing_data_clear() {
  QString fresh;
  std::uint64_t serial = 0;
  if (auto err = name_fresh_content_profile(data_dir_, &fresh, &serial)) return err;
  std::lock_guard lock(committed_mutex_);
  if (serial > committed_serial_) {
    committed_name_ = fresh;
    committed_serial_ = serial;
  }
  return std::nullopt;
}

std::optional<std::string> App::clear_browsing_data() {
  // On disk first, without the main thread: a quit that ends the loop from
  // here on still gives the next start a fresh profile and the old one's removal.
  QString fresh;
  std::uint64_t serial = 0;
  {
    // The name already on disk is the one to move to: another would leave the disk naming a profile this run never uses.
    std::lock_guard lock(committed_mutex_);
    fresh = std::exchange(committed_name_, QString());
    serial = committed_serial_;
  }
  if (fresh.isEmpty())
    if (auto err = name_fresh_content_profile(data_dir_, &fresh, &serial)) return err;
  run_on_main_thread([&] {
    if (profile_) {
      // Not clearHttpCache(): in this engine a load that starts while any
      // profile's cache is being cleared never finishes, and the UI opens
      // Alvik again straight after a sign-out.
      profile_->cookieStore()->deleteAllCookies();
      profile_->clearAllVisitedLinks();
    }
    content().rotate_to(fresh, serial);
  });
  return std::nullopt;
}

void App::when_browsing_data_gone(std::function<void()> done) {
  auto wait = [this, done = std::move(done)]() mutable {
    if (!shutting_down_) content().when_collected(std::move(done));
  };
  if (on_main_thread()) wait();
  else post_to_main_thread(std::move(wait));
}

App::~App() { shutdown(); }

namespace {

// A start that cannot go on says why where the person sees it: a launcher
// from the desktop shows no standard error.
[[noreturn]] void refuse_start(const QString& product, const QString& why) {
  std::fprintf(stderr, "%s\n", qPrintable(why));
  std::fflush(stderr);
  QMessageBox::critical(nullptr, product, why);
  std::exit(1);
}

}  // namespace

void Builder::claim_single_instance(App& app, const SecondInstanceHook& hook) {
  app.single_instance_ = std::make_unique<SingleInstance>();
  auto claim = app.single_instance_->claim_instance(
      app.context_.config.identifier, [&app, hook](const QStringList& args, const QString& cwd) { hook(app, args, cwd); },
      app.data_dir_);
  const QString& product = app.context_.config.product_name;
  if (claim == SingleInstance::Claim::HandedOver) std::exit(0);  // the running instance takes over
  if (claim == SingleInstance::Claim::Unanswered)
    refuse_start(product, QStringLiteral("another instance of %1 is running but does not answer").arg(product));
  if (claim == SingleInstance::Claim::NoGuard) {
    // Two instances on one data folder would overwrite each other's files.
    refuse_start(product, QStringLiteral("%1 cannot make sure it runs only once: it cannot hold a lock in its data folder %2")
                              .arg(product, QDir::toNativeSeparators(app.data_dir_)));
  }
}

Builder::Builder() = default;

App* Builder::build(int& argc, char** argv, Context context, std::string* error) {
  init_framework_resources();
  register_asset_scheme(context.config.asset_scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // As given, before Qt takes its own options out: a release run in this one's
  // place gets them too.
  QStringList given_args;
  for (int i = 0; i < argc; ++i) given_args << QString::fromLocal8Bit(argv[i]);
  auto* qapp = new QApplication(argc, argv);
  (void)qapp;
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(context.config.identifier);
  QCoreApplication::setOrganizationName(QString());
  QCoreApplication::setApplicationVersion(context.config.version);
  // No application display name: Qt would append it to every window title on X11.
  QGuiApplication::setDesktopFileName(context.config.identifier);

  auto* app = new App();
  g_app = app;
  app->context_ = std::move(context);
  app->services_ = services_;
  app->states_ = std::move(states_);
  app->command_handler_ = std::move(command_handler_);
  app->setup_hook_ = std::move(setup_hook_);
  app->window_event_hook_ = std::move(window_event_hook_);
  app->data_dir_ = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // Settings, sessions and logs are the user's alone.
  make_private_dir(app->data_dir_);

  if (services_.single_instance) claim_single_instance(*app, *services_.single_instance);
  // Saves cut short by an earlier end; with the guard held no other instance writes here.
  if (app->single_instance_) remove_stale_temporaries(app->data_dir_);
  // After the single-instance claim: a second start that hands over never draws.
  const std::string rendering = choose_rendering();
  install_quit_signals(app);
  if (services_.logging) {
    app->log_file_ = QDir(app->data_dir_).filePath("logs/" + app->context_.config.product_name + ".log");
    log_init(app->log_file_, services_.log_max_bytes);
  }
  log_info(kTarget, "rendering: " + rendering);
  if (!app->context_.window_icon.empty()) {
    QIcon icon;
    for (const QImage& img : app->context_.window_icon) icon.addPixmap(QPixmap::fromImage(img));
    QApplication::setWindowIcon(icon);
  }
  if (services_.window_state)
    app->window_state_ = std::make_unique<WindowStateKeeper>(app->data_dir_, services_.window_state_deny, services_.window_state_flags);
  if (services_.store) app->stores_ = std::make_unique<Stores>(app->data_dir_);
  if (services_.updater_pubkey) {
    auto updater = updater::make_service(*services_.updater_pubkey, app->context_.config.version);
    // This start finished moving in a newer release: that one runs instead.
    if (updater->run_installed) {
      // The lock names this process: the release that runs on in it must find it free.
      const bool guarded = app->single_instance_ != nullptr;
      app->single_instance_.reset();
      updater::exec_installed(*updater, given_args);
      if (guarded) claim_single_instance(*app, *services_.single_instance);
    }
    app->states_[std::type_index(typeid(updater::Service))] = updater;
  }

  app->authority_ = std::make_unique<acl::Authority>(app->context_.manifests);
  for (const auto& cap : app->context_.capabilities) {
    if (auto err = app->authority_->add_capability(cap)) {
      if (error) *error = *err;
      return nullptr;
    }
  }
  if (!app->context_.assets) {
    if (error) *error = "no embedded assets";
    return nullptr;
  }

  // One named, persistent profile for every view: the default one forgets sign-ins.
  // Its cache holds pages of signed-in apps: the user's alone, like the data folder.
  make_private_dir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
  app->profile_ = new QWebEngineProfile(QStringLiteral("webview"));
  app->profile_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  install_asset_protocol(*app);
  install_edge_resize_filter();
  return app;
}

}  // namespace fw
