// The hosted apps' web views: opening an app, creating its view, and what the
// view's pages do (loads, titles, new windows, pop-ups, downloads, full screen).
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <algorithm>

#include "framework/clock.h"
#include "framework/log.h"
#include "framework/opener.h"
#include "framework/page_fullscreen.h"
#include "framework/store.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "manifest/page_script.h"
#include "src/auth.h"
#include "src/browser_signin.h"
#include "src/navigation.h"
#include "src/notifications.h"
#include "src/popups.h"
#include "src/theme.h"
#include "src/webviews.h"

namespace qel::webviews {

namespace {

using registry::RegistryApp;

constexpr const char* kTarget = "qel_desktop_lib::webviews";

// What one app's pages open (windows, other apps' pages), and apart from it what the person hands over
// from there: the page's spending never draws on the person's share.
NewWindowBudget& new_window_budget() {
  static NewWindowBudget budget;
  return budget;
}
NewWindowBudget& person_budget() {
  static NewWindowBudget budget;
  return budget;
}

HandOverGate& hand_over_gate() {
  static HandOverGate gate;
  return gate;
}

std::string full_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// A page can repeat most of these (loading itself in a loop): each kind of line is rate-limited per app.
void log_app(const std::string& key, const std::string& text) {
  fw::log_repeatable(fw::Level::Info, kTarget, key + " " + text.substr(0, text.find(' ')), "[" + key + "] " + text);
}

const RegistryApp& row_of(Shell& shell, const std::string& key) {
  const RegistryApp* row = registry::app_by_key(shell.apps, key);
  if (!row) fw::fault("known app");
  return *row;
}

// Origins equal as the URL standard compares them: scheme, host, effective port.
bool same_origin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host(QUrl::FullyEncoded) == b.host(QUrl::FullyEncoded) &&
         a.port(a.scheme() == QLatin1String("http") ? 80 : 443) == b.port(b.scheme() == QLatin1String("http") ? 80 : 443);
}

bool same_page(const QUrl& a, const QUrl& b) {
  return a.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded) ==
         b.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

std::optional<std::int64_t> now_seconds() {
  const qint64 ms = fw::clock().now_ms();
  if (ms < 0) return std::nullopt;
  return ms / 1000;
}

// What one view's navigations have been, for judging the next one: the engine reports a refused step
// more than once (to the navigation hook, then as a load start and its end), and a page may send its
// view out again and again by itself.
struct ViewNavigation {
  QUrl refused;   // an outside step the navigation hook refused and judges: its load reports are the same step
  QUrl started;   // the last step judged as a start: the end of its load is not judged again
};

std::map<const fw::WebView*, ViewNavigation>& view_navigations() {
  static std::map<const fw::WebView*, ViewNavigation> map;
  return map;
}

// The view's own record, made with it and gone with it; by the view itself, never a name a page may write.
ViewNavigation& navigation_of(fw::WebView& view) {
  auto [it, made] = view_navigations().try_emplace(&view);
  if (made) {
    const fw::WebView* key = &view;
    QObject::connect(&view, &QObject::destroyed, qApp, [key] { view_navigations().erase(key); });
  }
  return it->second;
}

void start_signin_later(fw::App& app) {
  app.post_to_main_thread([&app] { browser_signin::start_browser_signin(app); });
}


void create_app_webview(fw::App& app, const RegistryApp& row, const QUrl& url);

// The last page a view started: a load that ends elsewhere was redirected past its start.
void note_start(fw::WebView& view, const QUrl& url) { navigation_of(view).started = url; }
bool judged_at_start(fw::WebView& view, const QUrl& url) { return navigation_of(view).started == url; }

// A navigation refused while the engine asks is judged as a start in the next turn, outside the
// engine's call; the end of the refused load, which may come first, is already its start's.
void judge_later(fw::WebView& view, std::function<void(fw::WebView&, const QUrl&)> judge, const QUrl& url) {
  note_start(view, url);
  QPointer<fw::WebView> v = &view;
  QMetaObject::invokeMethod(
      qApp, [v, judge = std::move(judge), url] { if (v) judge(*v, url); }, Qt::QueuedConnection);
}

enum class HandOver { Sent, Held, Stopped };

// The one way from an app's pages to the system, whatever route led there (the view's own step, a
// redirect, a refresh, a new window, a pop-up sent out): the browser sign-in for its sign-in pages, the
// scheme's handler, or the system browser. What the person asked for goes out within the person's own
// share; what the page does by itself within the app's gate, and a stop is told once a minute of trying.
// `repeats_guarded`: the same URL again within a moment is one.
HandOver hand_over(fw::App& app, const std::string& key, const QUrl& url, bool by_person,
                   bool repeats_guarded = true) {
  const std::int64_t now = fw::clock().monotonic_ms();
  bool stopped = false;
  const auto may = [&] {
    if (by_person) return person_budget().admit(key, now);
    stopped = !hand_over_gate().page_may(key, now);
    return !stopped;
  };
  bool sent = false;
  if (is_idp_google_signin(shell_state(app).apps, url) || is_google_signin_page(url)) {
    if ((sent = may())) start_signin_later(app);
  } else {
    if (!repeats_guarded) {
      if ((sent = may())) fw::open_url(url);
    } else {
      sent = open_in_system_browser(app, full_text(url), may);
    }
    // Told only of what the opener was given.
    if (sent)
      log_app(key, std::string(is_external_scheme(url.scheme().toStdString()) ? "outside QEL, sent to the system: "
                                                                                : "outside QEL, sent to browser: ") +
                       url_log_form(url));
  }
  if (sent) return HandOver::Sent;
  if (!stopped) return HandOver::Held;
  if (hand_over_gate().log_stop(key, now)) log_app(key, "keeps leaving for " + url_log_form(url) + ": stopped");
  return HandOver::Stopped;
}

// The view back on the app's last page of its own (or its start page).
void navigate_back(fw::App& app, fw::WebView& view, const std::string& key) {
  Shell& shell = shell_state(app);
  std::optional<QUrl> back;
  {
    std::lock_guard lock(shell.mutex);
    if (auto it = shell.state.last_url.find(key); it != shell.state.last_url.end()) back = it->second;
  }
  navigate_app_view(app, view, key, back.value_or(registry::app_start_url(row_of(shell, key))));
}

// One step of an app view out of the program, judged once. What the person asks for goes out each time;
// what the page does by itself passes the app's gate. Either way the view keeps the page it holds, as the
// person left it (its document, what they typed, where they scrolled): loading it again would lose that,
// and ask a page that guards its unsaved work a second time. `under_way`: the step got past the
// navigation hook and the view is loading it: it is stopped, and put back only where the page is gone.
void leave_for(fw::App& app, fw::WebView& view, const std::string& key, const QUrl& url, bool by_person,
               bool under_way) {
  const HandOver out = hand_over(app, key, url, by_person, !is_external_scheme(url.scheme().toStdString()));
  if (out == HandOver::Sent && is_google_signin_page(url))
    log_app(key, "Google sign-in page \u2192 QEL's browser sign-in");
  // A link of another scheme, or Alvik's page asking for the browser sign-in, never left the page.
  if (!under_way || !is_outside_page(shell_state(app).apps, url)) return;
  view.page()->triggerAction(QWebEnginePage::Stop);
  // Gone: nothing of the app's own left (a blank first document, a failed load, the foreign page itself).
  const QUrl held = view.document_url();
  if (held.isEmpty() || view.document_failed() || held.scheme() == QLatin1String("about") ||
      !is_internal_url(shell_state(app).apps, held))
    navigate_back(app, view, key);
}

// How long a person's input may lead the view out, once: the engine's own user activation.
constexpr std::int64_t kActivationMs = 5'000;
// A click's release leads out only the step of the click itself, which follows at once: the press has
// already given the page its activation.
constexpr std::int64_t kClickMs = 1'500;

// The person's own input on a view, as the window system hands it to the view: whatever frame it lands
// in (a foreign one included), and nothing a page's script can make. The last press (a button, a key, a
// touch) and the last release not yet taken by a step.
struct PersonInput {
  std::optional<std::int64_t> press, release;
  QEvent::Type type = QEvent::None;  // the last one noted: an event passed on to a parent is still one
  quint64 stamp = 0;
};

std::map<const QObject*, PersonInput>& person_inputs() {
  static std::map<const QObject*, PersonInput> map;
  return map;
}

class PersonInputWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* target, QEvent* e) override {
    const QEvent::Type type = e->type();
    const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
                       type == QEvent::KeyPress || type == QEvent::TouchBegin;
    const bool release = type == QEvent::MouseButtonRelease || type == QEvent::TouchEnd;
    if ((!press && !release) || !e->spontaneous() || !target->isWidgetType()) return false;
    if (type == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(e);
      // As the engine: a repeat or Escape gives no activation.
      if (key->isAutoRepeat() || key->key() == Qt::Key_Escape) return false;
    }
    for (const QWidget* w = static_cast<QWidget*>(target); w; w = w->parentWidget()) {
      auto it = person_inputs().find(w);
      if (it == person_inputs().end()) continue;
      PersonInput& input = it->second;
      const quint64 stamp = static_cast<QInputEvent*>(e)->timestamp();
      if (input.type == type && input.stamp == stamp) return false;
      input.type = type;
      input.stamp = stamp;
      (press ? input.press : input.release) = fw::clock().monotonic_ms();
      return false;
    }
    return false;
  }
};

// The person's last press, click, key or submit in the page or in a frame of its own origin: noted in the
// top document when the engine holds the user activation at that moment, in a script world of the
// program's own that the page's scripts cannot reach. This is what tells of an activation the engine got
// by other ways than the window system (its remote debugging). The engine ends the activation when a
// navigation starts, so it is noted before; a page may leave as early as the press.
constexpr char kPersonWatch[] = R"(
(() => {
  const note = () => {
    if (!navigator.userActivation || !navigator.userActivation.isActive) return;
    try { window.top.__qelActedAt = window.top.performance.now(); } catch (e) {}
  };
  for (const type of ['pointerdown', 'mousedown', 'pointerup', 'click', 'keydown', 'submit'])
    window.addEventListener(type, note, true);
})();
)";

void watch_the_person(fw::WebView& view) {
  QWebEngineScript script;
  script.setName(QStringLiteral("qel-person-watch"));
  script.setSourceCode(QString::fromLatin1(kPersonWatch));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  script.setRunsOnSubFrames(true);
  view.page()->scripts().insert(script);
  static QPointer<PersonInputWatch> watch;
  if (!watch && qApp) {
    watch = new PersonInputWatch(qApp);
    qApp->installEventFilter(watch);
  }
  if (QWebEngineView* widget = view.view()) {
    const QObject* key = widget;
    if (person_inputs().try_emplace(key).second)
      QObject::connect(widget, &QObject::destroyed, qApp, [key] { person_inputs().erase(key); });
  }
}

// Whether the person's input on the view leads the step its hook meets now; taken when so, at once, so
// that two steps in a row are told apart by the input each came after. `all`: the step spends the
// whole gesture (a new window the engine says the person opened).
bool take_person_input(fw::WebView& view, bool all = false) {
  auto it = person_inputs().find(view.view());
  if (it == person_inputs().end()) return false;
  PersonInput& input = it->second;
  const std::int64_t now = fw::clock().monotonic_ms();
  const auto fresh = [now](const std::optional<std::int64_t>& at, std::int64_t life) {
    return at && now >= *at && now - *at < life;
  };
  const bool press = fresh(input.press, kActivationMs), release = fresh(input.release, kClickMs);
  if (all || press) input.press.reset();
  if (all || (!press && release)) input.release.reset();
  return press || release;
}

// What the page noted of the person moments before; one action leads out once, so it is taken. Answered
// later, when the view is still there.
void ask_person(fw::WebView& view, std::function<void(fw::WebView&, bool)> then) {
  QPointer<fw::WebView> v = &view;
  view.page()->runJavaScript(
      QStringLiteral("(() => { const t = window.__qelActedAt; window.__qelActedAt = undefined;"
                     " return t !== undefined && performance.now() - t < %1; })()").arg(kActivationMs),
      QWebEngineScript::ApplicationWorld, [v, then = std::move(then)](const QVariant& active) {
        if (v) then(*v, active.toBool());
      });
}

// The person's action has led out by another way: what the page noted of it leads out no more.
void take_person_action(fw::WebView& view) {
  view.page()->runJavaScript(QStringLiteral("window.__qelActedAt = undefined"), QWebEngineScript::ApplicationWorld);
}

// Whether a step the hook refused was the person's: their own input, taken at the hook (`by_input`), or
// else what the page noted of an activation.
void judge_person(fw::WebView& view, bool by_input, std::function<void(fw::WebView&, bool)> then) {
  if (!by_input) return ask_person(view, std::move(then));
  take_person_action(view);
  then(view, true);
}

// Judges a step out of the program the navigation hook refused.
void judge_departure(fw::App& app, fw::WebView& view, const QUrl& url, bool by_input) {
  const auto key = app_key_of_label(view.label());
  if (!key) return;
  judge_person(view, by_input, [&app, key = *key, url](fw::WebView& v, bool by_person) {
    leave_for(app, v, key, url, by_person, false);
  });
}

fw::PageHooks app_page_hooks() {
  fw::PageHooks hooks;
  hooks.on_page_load = on_app_page_load;
  hooks.on_title_changed = on_app_title_changed;
  hooks.on_download_finished = on_download_finished;
  hooks.accept_fullscreen = true;
  // Only the app in front: one on its way out stays shown until the next has drawn.
  hooks.fullscreen_seen = [](fw::WebView& view) {
    const auto key = app_key_of_label(view.label());
    if (!key) return false;
    Shell& shell = shell_state(view.app());
    std::lock_guard lock(shell.mutex);
    return app_visible(shell.state, *key);
  };
  hooks.on_fullscreen_left = on_app_fullscreen_left;
  hooks.print_on_request = true;
  return hooks;
}

void create_app_webview(fw::App& app, const RegistryApp& row, const QUrl& url) {
  const QString label = app_label(row.key);
  if (!app.get_webview(label)) {
    std::optional<std::string> error;
    fw::Window* main = app.get_window("main");
    if (!main) error = "window not found";
    fw::WebView* view = nullptr;
    if (main) {
      Shell& shell = shell_state(app);
      QRectF area;
      {
        std::lock_guard lock(shell.mutex);
        area = app_area(main->inner_size(), shell.state.insets, shell.state.full_size);
      }
      fw::WebViewSpec spec;
      spec.label = label;
      spec.bounds = area;
      spec.visible = false;
      spec.focus = false;
      // No URL yet: the page script and handlers go in before the first page.
      spec.web_content = true;
      spec.on_navigation = [&app, key = row.key](fw::WebView& v, const fw::NavigationRequest& r) {
        if (!r.main_frame) return true;
        ViewNavigation& nav = navigation_of(v);
        // An outside page never starts here, whatever leads to it (a link, a script, a form, a refresh, a
        // server's redirect): the view keeps its page, and the step is judged once, here. The engine's
        // load reports of the refused step, which follow, are the same step.
        // A link of another scheme and Alvik's browser sign-in page leave too, and are judged the same way.
        if (is_outside_page(shell_state(app).apps, r.url) || is_external_scheme(r.url.scheme().toStdString()) ||
            is_idp_google_signin(shell_state(app).apps, r.url)) {
          nav.refused = r.url;
          const bool by_input = take_person_input(v);
          judge_later(v, [&app, by_input](fw::WebView& view, const QUrl& url) { judge_departure(app, view, url, by_input); },
                      r.url);
          return false;
        }
        // What else the policy refuses (a foreign blob) is reported as a load start too: that is no page
        // loading here.
        const bool go_on = on_app_navigation(app, r.url, key);
        nav.refused = go_on ? QUrl() : r.url;
        return go_on;
      };
      const std::string key = row.key;
      spec.on_new_window = [&app, key](fw::WebView& v, QWebEngineNewWindowRequest& request) {
        if (request.isUserInitiated()) {
          take_person_input(v, true);
          take_person_action(v);
        }
        on_new_window(app, key, request);
      };
      QString why;
      view = main->add_child(spec, &why);
      if (!view) error = why.toStdString();
    }
    if (view) {
      fw::add_init_script(*view, QStringLiteral("qel-page-script"), page_script_for(row.key));
      watch_the_person(*view);
      fw::set_page_hooks(*view, app_page_hooks());
      navigate_app_view(app, *view, row.key, url);
      view->hide();
      layout_app_webviews(app);
    } else {
      fw::log_warn(kTarget, "[" + row.key + "] couldn't create its view: " + error.value_or("unknown error"));
    }
  }
  Shell& shell = shell_state(app);
  std::lock_guard lock(shell.mutex);
  shell.state.creating.erase(row.key);
}

void popup_step(fw::App& app, const std::string& opener_key, fw::WebView& view, const QUrl& url, bool by_person);

fw::WebView* open_popup(fw::App& app, const std::string& opener_key, QWebEngineNewWindowRequest& request,
                        std::string* error) {
  Shell& shell = shell_state(app);
  std::uint32_t n;
  {
    std::lock_guard lock(shell.mutex);
    n = ++shell.state.popup_count;
  }
  popups::Handlers handlers;
  // A redirect to a page it may not keep never starts here; nor, once it shows, does any other step to one:
  // the pop-up keeps its page while the step is judged, so that what the person did in it can still be
  // asked. The engine's load reports of it are the same step. Every other page it goes to starts a load,
  // judged there: a hidden one holds nothing the person could have acted in.
  handlers.on_navigation = [&app, opener_key](fw::WebView& v, const fw::NavigationRequest& r) {
    if (!r.main_frame) return true;
    ViewNavigation& nav = navigation_of(v);
    const bool shown = v.window() && v.window()->is_visible();
    if ((!shown && r.kind != fw::NavigationRequest::Kind::Redirect) ||
        classify_target(shell_state(app).apps, opener_key, r.url).kind == TargetAction::Kind::Allow) {
      nav.refused = QUrl();
      return true;
    }
    nav.refused = r.url;
    const bool by_input = shown && take_person_input(v);
    judge_later(v, [&app, opener_key, shown, by_input](fw::WebView& view, const QUrl& url) {
      if (!shown) return popup_step(app, opener_key, view, url, popups::persons_step(view));
      judge_person(view, by_input, [&app, opener_key, url](fw::WebView& p, bool by_person) {
        popup_step(app, opener_key, p, url, by_person);
      });
    }, r.url);
    return false;
  };
  handlers.on_page_load = [&app, opener_key](fw::WebView& v, const QUrl& url, fw::PageLoadEvent event) {
    on_popup_page_load(app, opener_key, v, url, event);
  };
  handlers.on_download_finished = on_download_finished;
  fw::WebView* view = popups::open(app, opener_key, QStringLiteral("popup-%1").arg(n), request, std::move(handlers), error);
  if (view) watch_the_person(*view);
  return view;
}

void close_popup_later(fw::WebView& view) {
  QPointer<fw::Window> w = view.window();
  QMetaObject::invokeMethod(
      qApp, [w] { if (w) w->close(); }, Qt::QueuedConnection);
}

}  // namespace

std::optional<std::string> app_key_of_label(const QString& label) {
  if (label.size() < 4 || !label.startsWith(QLatin1String("app-"))) return std::nullopt;
  return label.mid(4).toStdString();
}

std::string app_user_agent() {
  const char* version = qWebEngineChromiumVersion();
  return user_agent_text(platform_token(), version ? version : "");
}

QString page_script_for(const std::string& key) {
  QString script = manifest::page_script_source();
  script.replace(QLatin1String("__QEL_PLATFORM__"), QStringLiteral("\"other\""));
  script.replace(QLatin1String("__QEL_APP__"), QStringLiteral("\"%1\"").arg(QString::fromStdString(key)));
  return script;
}

std::optional<std::string> emit_app_event(fw::App& app, const std::string& event, const std::string& key,
                                          const std::optional<std::string>& url, const std::optional<std::string>& title) {
  return app.emit_to("shell", event, app_event_json(key, url, title));
}

void update_window_title(fw::App& app, const std::string& key, const std::optional<std::string>& title) {
  const std::string text = window_title_text(shell_state(app).apps, key, title);
  app.run_on_main_thread([&app, &text] {
    if (fw::Window* main = app.get_window("main")) main->set_title(QString::fromStdString(text));
  });
}

QUrl initial_app_url(fw::App& app, const RegistryApp& row) {
  std::optional<nlohmann::json> stamp;
  if (row.sso && app.stores()) {
    QString error;
    if (auto store = app.stores()->open(QStringLiteral("session.json"), &error)) stamp = store->get("sso." + row.key);
  }
  return initial_url_from(row, shell_state(app).apps, stamp, now_seconds());
}

void note_program_load(fw::App& app, const std::string& key, const QUrl& url) {
  Shell& shell = shell_state(app);
  std::lock_guard lock(shell.mutex);
  shell.state.program_loads[key] = url;
}

void navigate_app_view(fw::App& app, fw::WebView& view, const std::string& key, const QUrl& url) {
  note_program_load(app, key, url);
  view.navigate(url);
}

void spawn_app_webview(fw::App& app, RegistryApp row, QUrl url) {
  {
    Shell& shell = shell_state(app);
    std::lock_guard lock(shell.mutex);
    if (!shell.state.creating.insert(row.key).second) return;
  }
  // Views are made on the UI thread; later, so the caller never waits for it.
  app.post_to_main_thread([&app, row = std::move(row), url = std::move(url)] { create_app_webview(app, row, url); });
}

namespace {

// `for_person`: the person asked for the page, not another app's page by itself.
std::optional<std::string> activate(fw::App& app, const std::string& key, const std::optional<QUrl>& url,
                                    bool for_person) {
  if (!fw::App::on_main_thread()) {
    std::optional<std::string> result = "webview not found";
    app.run_on_main_thread([&] { result = activate(app, key, url, for_person); });
    return result;
  }
  Shell& shell = shell_state(app);
  const RegistryApp* row = registry::app_by_key(shell.apps, key);
  if (!row) return "webview not found";
  log_app(key, std::string("opened") + (url ? " (with a page)" : ""));
  bool other_full_screen = false;
  {
    std::lock_guard lock(shell.mutex);
    other_full_screen = shell.state.full_screen_app && *shell.state.full_screen_app != key;
  }
  // Another app's page must not keep the whole window for the app shown now.
  if (other_full_screen) leave_app_fullscreen(app);
  {
    std::lock_guard lock(shell.mutex);
    shell.state.active = key;
    shell.state.covered = false;
  }
  // In a hidden window nobody sees the app (the UI opens it again after the sign-in, say): its notices stay unread.
  fw::Window* main = app.get_window("main");
  if (main && main->is_visible() && notifications::mark_app_read(notifications::notifier_state(app), key))
    notifications::publish_notices(app);
  if (fw::WebView* view = app.get_webview(app_label(key))) {
    if (url) {
      // Sent to a page for the person: what that page does by itself next is its own first time.
      if (for_person) hand_over_gate().forget(key);
      navigate_app_view(app, *view, key, *url);
    }
    layout_app_webviews(app);
    view->set_focus();
  } else {
    spawn_app_webview(app, *row, url ? *url : initial_app_url(app, *row));
  }
  std::optional<std::string> title;
  {
    std::lock_guard lock(shell.mutex);
    if (auto it = shell.state.titles.find(key); it != shell.state.titles.end()) title = it->second;
  }
  update_window_title(app, key, title);
  (void)emit_app_event(app, "qel://active", key);
  return std::nullopt;
}

// The person hears of a window of theirs the program did not open.
void tell_window_refused(fw::App& app, const std::string& why) {
  (void)emit_to_shell_text(app, "qel://toast", "Couldn't open the new window: " + why);
}

// Another app's page asked for by a page of `opener_key`, from a new window (`new_window`) or a pop-up's step.
// Only the person moves between apps: a page by itself neither brings another app to the front nor sends its
// view anywhere, and its try is a stopped step of its own app.
void open_in_app(fw::App& app, const std::string& opener_key, const TargetAction& target, bool by_person,
                 bool new_window) {
  const std::int64_t now = fw::clock().monotonic_ms();
  if (!by_person) {
    if (hand_over_gate().log_stop(opener_key, now))
      log_app(opener_key, "keeps leaving for " + url_log_form(target.url) + ": stopped");
    return;
  }
  if (!new_window) {
    (void)activate(app, target.app, target.url, true);
    return;
  }
  if (!person_budget().admit(opener_key, now)) return tell_window_refused(app, "too many at once");
  fw::log_info(kTarget, "new window \u2192 " + target.app + " tab: " + url_log_form(target.url));
  app.post_to_main_thread([&app, key = target.app, url = target.url] { (void)activate(app, key, url, true); });
}

}  // namespace

std::optional<std::string> activate_app(fw::App& app, const std::string& key, const std::optional<QUrl>& url) {
  return activate(app, key, url, true);
}

std::optional<std::string> active_app_id(Shell& shell) {
  std::lock_guard lock(shell.mutex);
  return shell.state.active;
}

fw::WebView* active_app_webview(fw::App& app) {
  auto key = active_app_id(shell_state(app));
  return key ? app.get_webview(app_label(*key)) : nullptr;
}

bool on_app_navigation(fw::App& app, const QUrl& url, const std::string& key) {
  // Alvik's browser sign-in page and links of other schemes leave the program: the view's hook judges them.
  (void)key;
  if (is_idp_google_signin(shell_state(app).apps, url)) return false;
  const QString scheme = url.scheme();
  // A blob shows what its origin wrote: a foreign frame's never takes the view.
  if (scheme == QLatin1String("blob")) return is_internal_url(shell_state(app).apps, url);
  for (const char* s : {"http", "https", "data", "about"})
    if (scheme == QLatin1String(s)) return true;
  return false;
}

void mark_app_syncing(fw::App& app, const std::string& key) {
  Shell& shell = shell_state(app);
  {
    std::lock_guard lock(shell.mutex);
    if (shell.state.loaded.erase(key) == 0) return;
  }
  log_app(key, "signing in: hidden behind the loading screen");
  layout_app_webviews(app);
  (void)emit_to_shell_text(app, "qel://syncing", key);
}

void on_app_page_load(fw::WebView& view, const QUrl& url, fw::PageLoadEvent event) {
  const auto key_opt = app_key_of_label(view.label());
  if (!key_opt) return;
  const std::string& key = *key_opt;
  fw::App& app = fw::App::instance();
  Shell& shell = shell_state(app);
  const RegistryApp& row = row_of(shell, key);

  if (event == fw::PageLoadEvent::Started) {
    // The engine also reports as a load start what the navigation hook refused: a link of another
    // scheme (mailto:, tel:), already handed to its handler or refused, and an outside page, judged there.
    if (!is_internal_url(shell.apps, url) && !is_outside_page(shell.apps, url)) return;
    if (navigation_of(view).refused == url) return;
    note_start(view, url);
    log_app(key, "loading " + url_log_form(url));
    // A load the program started for the person is not the page signing itself out.
    bool asked_by_person = false;
    {
      std::lock_guard lock(shell.mutex);
      if (auto it = shell.state.program_loads.find(key); it != shell.state.program_loads.end()) {
        asked_by_person = same_page(it->second, url);
        shell.state.program_loads.erase(it);
      }
    }
    if (is_internal_url(shell.apps, url)) {
      if (row.sso) {
        const UrlClass c = classify_app_url(row, url);
        if (c == UrlClass::SignedOut && !asked_by_person && auth::SIGNED_IN_APPS.contains(key) &&
            auth::AUTH_STATE.load() == 1) {
          log_app(key, "signed out in the app: signing out of QEL");
          auth::sign_out_task(app, false);
        }
        if (c == UrlClass::SignedOut || c == UrlClass::Elsewhere ||
            (c == UrlClass::Neutral && path_has_callback(row.origin, url)))
          mark_app_syncing(app, key);
      }
      (void)emit_app_event(app, "qel://loading", key, full_text(url));
      return;
    }
    // An outside page that got this far past the navigation hook: no person is known to have asked.
    leave_for(app, view, key, url, false, true);
    return;
  }

  // Finished. A foreign page that got here past its start is judged as a start now; one judged
  // at its start was sent out then and is neither kept nor reported.
  if (is_outside_page(shell.apps, url)) {
    if (!judged_at_start(view, url)) on_app_page_load(view, url, fw::PageLoadEvent::Started);
    return;
  }
  {
    theme::SharedTheme& shared = theme::shared_theme(app);
    std::lock_guard lock(shared.mutex);
    if (shared.theme) view.eval_script(QString::fromStdString(theme::theme_script(*shared.theme, false)));
  }
  const RegistryApp& idp = registry::identity_provider_app(shell.apps);
  if (key == idp.key && browser_signin::signin_status() == "completing" &&
      url.path(QUrl::FullyEncoded) != QLatin1String("/desktop/complete"))
    browser_signin::set_signin_status(app, "idle");
  // The engine's error page stands in the view now: the page itself never came.
  if (const auto failure = view.load_failure())
    log_app(key, "failed to load " + url_log_form(url) + ": " + failure->toStdString());
  else
    log_app(key, "loaded " + url_log_form(url));

  if (row.sso) {
    const QUrl callback(QString::fromStdString(row.origin + row.base + row.sso->callbackPath), QUrl::StrictMode);
    if (callback.isValid() && same_origin(url, callback) &&
        url.path(QUrl::FullyEncoded) == callback.path(QUrl::FullyEncoded) && query_has_name(url, "code")) {
      // A sign-in finishing during a sign-out is one of the sessions it ends: a sign-out cut off by a quit
      // would leave it on disk for the next start.
      if (app.stores() && !auth::sign_out_under_way()) {
        QString error;
        if (auto store = app.stores()->open(QStringLiteral("session.json"), &error)) {
          store->set("sso." + key, now_seconds().value_or(0));
          store->save_later();
        }
      }
      if (fw::WebView* idp_view = app.get_webview(app_label(idp.key)))
        if (classify_app_url(idp, idp_view->url()) == UrlClass::SignedOut)
          navigate_app_view(app, *idp_view, idp.key, registry::app_start_url(idp));
    }
  }

  bool counts = true;
  if (row.sso) {
    const UrlClass c = classify_app_url(row, url);
    counts = c == UrlClass::SignedIn || (c == UrlClass::Neutral && !path_has_callback(row.origin, url));
    // The tick samples the view's address now and then: a signed-in page that loaded and was left
    // between two samples still makes a later sign-in page the app signing itself out.
    if (c == UrlClass::SignedIn) auth::SIGNED_IN_APPS.insert(key);
  }
  bool added = false, in_loaded = false;
  {
    std::lock_guard lock(shell.mutex);
    if (is_internal_url(shell.apps, url) && url.scheme() != QLatin1String("about")) shell.state.last_url[key] = url;
    if (counts) added = shell.state.loaded.insert(key).second;
    in_loaded = shell.state.loaded.count(key) > 0;
  }
  if (added) layout_app_webviews(app);
  if (in_loaded) (void)emit_app_event(app, "qel://loaded", key, full_text(url));
}

void on_app_title_changed(fw::WebView& view, const QString& title) {
  const auto key = app_key_of_label(view.label());
  if (!key) return;
  fw::App& app = fw::App::instance();
  Shell& shell = shell_state(app);
  const std::string text = title.toStdString();
  {
    std::lock_guard lock(shell.mutex);
    shell.state.titles[*key] = text;
  }
  if (active_app_id(shell) == *key) update_window_title(app, *key, text);
  // The title goes with the document it belongs to: the engine names a new
  // page before its load has finished.
  std::optional<std::string> page;
  const QUrl document = view.document_url();
  if (!document.isEmpty() && !view.document_failed()) page = document.toString(QUrl::FullyEncoded).toStdString();
  (void)emit_app_event(app, "qel://title", *key, page, text);
}

void on_new_window(fw::App& app, const std::string& opener_key, QWebEngineNewWindowRequest& request) {
  const QUrl url = request.requestedUrl();
  Shell& shell = shell_state(app);
  // The engine's own word on whether the person opened it (a click or key press, not the page by itself).
  const bool by_person = request.isUserInitiated();
  if (is_idp_google_signin(shell.apps, url)) {
    (void)hand_over(app, opener_key, url, by_person);
    return;
  }
  using K = TargetAction::Kind;
  const TargetAction action = classify_target(shell.apps, opener_key, url);
  switch (action.kind) {
    case K::OpenInBrowser:
      (void)hand_over(app, opener_key, action.url, by_person);
      return;
    case K::BrowserSignIn:
      // Told only when the gate let it through; a stop is told by the gate, once a minute.
      if (hand_over(app, opener_key, url, by_person) == HandOver::Sent)
        fw::log_info(kTarget, "Google sign-in popup \u2192 QEL's browser sign-in");
      return;
    case K::Deny:
      // The engine's stand-in for a target it refused itself has told the page already.
      if (by_person && url != QUrl(QStringLiteral("about:blank#blocked")))
        tell_window_refused(app, "QEL doesn't open this kind of address");
      return;
    case K::OpenInApp:
      open_in_app(app, opener_key, action, by_person, true);
      return;
    case K::Allow:
      break;
  }
  // The person's windows come from the person's own share, and one of theirs still waiting for its page holds
  // back none of the next; they still count among the app's windows, which is all a page may spend. A page
  // that opens windows in a loop gets a few, then nothing; pop-ups still waiting for their page are few. What
  // it hands over no longer counts here: that is the gate's.
  const std::int64_t now = fw::clock().monotonic_ms();
  if (by_person) {
    if (!person_budget().admit(opener_key, now)) return tell_window_refused(app, "too many at once");
    (void)new_window_budget().admit(opener_key, now);
  } else if (!popups::may_open_hidden(opener_key) || !new_window_budget().admit(opener_key, now)) {
    return;
  }
  std::string error;
  if (fw::WebView* popup = open_popup(app, opener_key, request, &error)) {
    request.openIn(popup->page());
    return;
  }
  fw::log_warn(kTarget, "popup for " + url_log_form(url) + " failed: " + error);
  if (by_person) tell_window_refused(app, error);
}

void close_app_popups(fw::App& app) {
  app.run_on_main_thread([&app] {
    for (fw::Window* w : app.windows())
      if (w->label().startsWith(QLatin1String("popup-"))) w->destroy();
  });
}

void on_popup_page_load(fw::App& app, const std::string& opener_key, fw::WebView& view, const QUrl& url,
                        fw::PageLoadEvent event) {
  const TargetAction action = classify_target(shell_state(app).apps, opener_key, url);
  if (action.kind == TargetAction::Kind::Allow) return;
  // A step the navigation hook refused is judged there; only a page that got here past it is left to judge.
  if (event == fw::PageLoadEvent::Started ? navigation_of(view).refused == url : judged_at_start(view, url)) return;
  popup_step(app, opener_key, view, url, popups::persons_step(view));
}

namespace {

// A pop-up's step to a page it may not keep: the page goes where it belongs, and the pop-up closes.
void popup_step(fw::App& app, const std::string& opener_key, fw::WebView& view, const QUrl& url, bool by_person) {
  using K = TargetAction::Kind;
  const TargetAction action = classify_target(shell_state(app).apps, opener_key, url);
  if (action.kind == K::Allow) return;
  note_start(view, url);
  switch (action.kind) {
    case K::OpenInApp:
      open_in_app(app, opener_key, action, by_person, false);
      break;
    case K::OpenInBrowser:
    case K::BrowserSignIn:
      (void)hand_over(app, opener_key, url, by_person);
      break;
    case K::Allow:
    case K::Deny:
      break;
  }
  close_popup_later(view);
}

}  // namespace

void on_download_finished(const fw::DownloadFinished& download) {
  if (download.success && download.path) remember_download(fw::App::instance(), download.path->toStdString());
  std::string line = "[" + download.view.toStdString() + "] download " + (download.success ? "finished" : "failed") +
                     ": " + url_log_form(download.url);
  if (!download.success && !download.reason.isEmpty()) line += " (" + download.reason.toStdString() + ")";
  fw::log_info(kTarget, line);
  nlohmann::ordered_json payload;
  payload["success"] = download.success;
  if (download.path) payload["path"] = download.path->toStdString();
  else payload["path"] = nullptr;
  (void)fw::App::instance().emit_to("shell", "qel://download",
                                     payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace {

std::string canonical(const std::string& path) {
  QFileInfo info(QString::fromStdString(path));
  QString c = info.canonicalFilePath();
  return c.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()).toStdString() : c.toStdString();
}

}  // namespace

void remember_download(fw::App& app, const std::string& path) {
  Shell& shell = shell_state(app);
  std::lock_guard lock(shell.mutex);
  shell.state.downloads.insert(canonical(path));
}

std::optional<std::string> remembered_download(fw::App& app, const std::string& path) {
  std::string c = canonical(path);
  Shell& shell = shell_state(app);
  std::lock_guard lock(shell.mutex);
  if (!shell.state.downloads.count(c)) return std::nullopt;
  return c;
}

std::optional<std::string> app_of_webview(fw::App& app, const QString& label, const QUrl& url) {
  const auto key = app_key_of_label(label);
  if (!key) return std::nullopt;
  const RegistryApp* row = registry::app_by_key(shell_state(app).apps, *key);
  if (!row || !registry::origin_matches(row->origin, url)) return std::nullopt;
  return row->key;
}

namespace {

// The window follows the page: full screen lent to it, or given back.
void apply_app_fullscreen(fw::App& app, const std::string& key, bool on) {
  Shell& shell = shell_state(app);
  {
    std::lock_guard lock(shell.mutex);
    // Another app's late report must not end the full screen of the one that holds it.
    if (!on && shell.state.full_screen_app && *shell.state.full_screen_app != key) return;
    shell.state.full_size = on;
    if (on) shell.state.full_screen_app = key;
    else shell.state.full_screen_app.reset();
  }
  app.run_on_main_thread([&app, on] {
    if (fw::Window* main = app.get_window("main")) main->set_page_fullscreen(on);
  });
  // The window manager takes a moment to resize the window: lay out again after it.
  fw::clock().single_shot(400, nullptr, [&app] { layout_app_webviews(app); });
  fw::clock().single_shot(1600, nullptr, [&app] { layout_app_webviews(app); });
}

}  // namespace

void set_app_fullscreen(fw::App& app, const std::string& key, bool on) {
  // Only what the engine really holds: a page's word alone (its own call of the
  // command) neither takes the screen nor keeps it.
  bool engine = false;
  app.run_on_main_thread([&] {
    if (fw::WebView* view = app.get_webview(app_label(key))) engine = fw::page_fullscreen(*view);
  });
  if (on != engine) return;
  apply_app_fullscreen(app, key, on);
}

void on_app_fullscreen_left(fw::WebView& view) {
  if (auto key = app_key_of_label(view.label())) apply_app_fullscreen(view.app(), *key, false);
}

void leave_app_fullscreen(fw::App& app) {
  Shell& shell = shell_state(app);
  std::optional<std::string> key;
  {
    std::lock_guard lock(shell.mutex);
    key = shell.state.full_screen_app;
  }
  if (!key) return;
  app.run_on_main_thread([&] {
    if (fw::WebView* view = app.get_webview(app_label(*key))) fw::leave_page_fullscreen(*view);
  });
  apply_app_fullscreen(app, *key, false);
}

// A page that went full screen leaves the window's full screen behind when its view closes.
void forget_full_screen_of(fw::App& app, const std::vector<std::string>& closed_keys, bool all) {
  Shell& shell = shell_state(app);
  bool reset = false;
  {
    std::lock_guard lock(shell.mutex);
    auto& who = shell.state.full_screen_app;
    if (shell.state.full_size &&
        (all || !who || std::find(closed_keys.begin(), closed_keys.end(), *who) != closed_keys.end())) {
      shell.state.full_size = false;
      who.reset();
      reset = true;
    }
  }
  if (!reset) return;
  app.run_on_main_thread([&app] {
    if (fw::Window* main = app.get_window("main")) main->set_page_fullscreen(false);
  });
  layout_app_webviews(app);
}

}  // namespace qel::webviews
