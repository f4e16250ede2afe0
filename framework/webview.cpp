#include "framework/webview.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QPointer>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "framework/json.h"
#include "framework/opener.h"
#include "framework/store.h"
#include "framework/window.h"

namespace fw {

QString page_bridge_script() {
  static const QString script = [] {
    QFile channel(":/qtwebchannel/qwebchannel.js");
    QFile ours(":/fw/page_bridge.js");
    if (!channel.open(QIODevice::ReadOnly)) fault("the web channel library is missing");
    if (!ours.open(QIODevice::ReadOnly)) fault("the page bridge script is missing");
    return "(function () {\n" + QString::fromUtf8(channel.readAll()) + "\n" + QString::fromUtf8(ours.readAll()) + "\n})();";
  }();
  return script;
}

namespace {

// The largest call a page may send: far above any real call (a settings
// value, a notification), far below what would stall the UI thread.
constexpr qsizetype kMaxCallBytes = 1 << 20;
constexpr int kOpenThroughWaitMs = 5'000;
constexpr qsizetype kMaxCommandName = 256;

// The engine's reason for a failed load, with its code: an HTTP status where the server answered with one.
QString failure_text(const QWebEngineLoadingInfo& info) {
  const QString code = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain
                           ? QStringLiteral("HTTP %1").arg(info.errorCode())
                           : QStringLiteral("error %1").arg(info.errorCode());
  const QString words = info.errorString().trimmed();
  return words.isEmpty() ? code : words + " (" + code + ")";
}

NavigationRequest::Kind kind_of(QWebEnginePage::NavigationType type) {
  using K = NavigationRequest::Kind;
  switch (type) {
    case QWebEnginePage::NavigationTypeLinkClicked: return K::Link;
    case QWebEnginePage::NavigationTypeTyped: return K::Typed;
    case QWebEnginePage::NavigationTypeFormSubmitted: return K::Form;
    case QWebEnginePage::NavigationTypeBackForward: return K::BackForward;
    case QWebEnginePage::NavigationTypeReload: return K::Reload;
    case QWebEnginePage::NavigationTypeRedirect: return K::Redirect;
    default: return K::Other;
  }
}

// What pages write to their console stays out of the program's log: it may
// carry tokens and other private data. Navigations go through the view's hook.
class Page : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, WebView* view, QObject* parent) : QWebEnginePage(profile, parent), view_(view) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
    NavigationRequest request;
    request.url = url;
    request.kind = kind_of(type);
    request.main_frame = is_main_frame;
    return view_->decide_navigation(request);
  }

 private:
  WebView* view_;
};

}  // namespace

NavigationHook own_pages_only() {
  return [](WebView& view, const NavigationRequest& r) {
    if (!r.main_frame) return true;  // frames are the page's policy's business
    if (!r.new_window && view.app().is_local_url(r.url)) return true;
    const bool web = r.url.scheme() == QLatin1String("http") || r.url.scheme() == QLatin1String("https");
    const bool by_user = r.new_window ? r.user_initiated : r.kind == NavigationRequest::Kind::Link;
    if (web && by_user) open_url(r.url);
    return false;
  };
}

Bridge::Bridge(WebView* view) : QObject(view), view_(view) {
  // The web channel lets the page write objectName, the one writable
  // property it publishes: the bridge keeps no name at all.
  connect(this, &QObject::objectNameChanged, this, [this](const QString& name) {
    if (!name.isEmpty()) setObjectName(QString());
  });
}

void Bridge::begin() { view_->new_document(); }

QString Bridge::invoke(int callId, const QString& cmd, const QString& argsJson, bool bytes) {
  App& app = App::instance();
  // Refusals are answered at once, before the arguments are looked at.
  auto refuse = [](const std::string& text) { return QStringLiteral("0") + QString::fromStdString(compact_json(nlohmann::json(text))); };
  if (cmd.size() > kMaxCommandName) return refuse("Command name too long");
  InvokeCall call;
  call.command = cmd.toStdString();
  call.webview_label = view_->label();
  call.window_label = view_->window_label();
  call.url = view_->document_url();
  if (auto refused = app.refusal(call.command, call.webview_label, call.window_label, call.url)) return refuse(*refused);
  if (argsJson.size() > kMaxCallBytes)
    return refuse("invalid args for command `" + call.command + "`: larger than the limit of " +
                  std::to_string(kMaxCallBytes) + " bytes");
  call.bytes_payload = bytes;
  if (!bytes) {
    if (has_lone_surrogate(argsJson))
      return refuse("invalid args for command `" + call.command + "`: a string holds a lone surrogate (invalid UTF-16)");
    const QByteArray text = argsJson.toUtf8();
    if (text.size() > kMaxCallBytes)
      return refuse("invalid args for command `" + call.command + "`: larger than the limit of " +
                    std::to_string(kMaxCallBytes) + " bytes");
    std::string cause;
    auto parsed = parse_json(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), &cause);
    if (!parsed) return refuse("invalid args for command `" + call.command + "`: " + cause);
    call.args = std::make_shared<const nlohmann::json>(std::move(*parsed));
  }

  struct BridgeResponder : Responder {
    QPointer<WebView> view;
    int id;
    std::atomic<bool> done{false};
    void send(bool ok, std::string json) {
      if (done.exchange(true)) return;
      QPointer<WebView> v = view;
      int call_id = id;
      if (App::on_main_thread() && v && v->capture_answer(call_id, ok, json)) return;
      auto deliver = [v, call_id, ok, json = std::move(json)] {
        if (v) v->answer(call_id, ok, json);
      };
      if (App::on_main_thread()) deliver();
      else App::instance().post_to_main_thread(deliver);
    }
    void resolve(std::string json_text) override { send(true, std::move(json_text)); }
    void reject(std::string error_text) override { send(false, compact_json(nlohmann::json(error_text))); }
  };
  auto r = std::make_shared<BridgeResponder>();
  r->view = view_;
  r->id = callId;
  call.responder = r;
  WebView::Capture capture;
  capture.call_id = callId;
  WebView::Capture* outer = view_->capture_;
  view_->capture_ = &capture;
  app.handle_invoke(view_, std::move(call));
  view_->capture_ = outer;
  if (!capture.done) return {};
  return (capture.ok ? QStringLiteral("1") : QStringLiteral("0")) + QString::fromStdString(capture.json);
}

bool WebView::capture_answer(int call_id, bool ok, const std::string& json) {
  if (!capture_ || capture_->call_id != call_id || capture_->done) return false;
  capture_->done = true;
  capture_->ok = ok;
  capture_->json = json;
  return true;
}

WebView::WebView(App& app, Window& window, const WebViewSpec& spec)
    : QObject(&window),
      app_(app),
      window_(&window),
      label_(spec.label),
      auto_resize_(spec.auto_resize),
      on_navigation_(spec.on_navigation),
      on_new_window_(spec.on_new_window) {
  QUrl url = spec.url;
  if (url.isRelative()) {
    // App-relative, such as "index.html?overlay=1": keep the query.
    QString path = url.path();
    QString query = url.query();
    url = app.asset_origin();
    url.setPath(path.startsWith('/') ? path : "/" + path);
    url.setQuery(query);
  }
  view_ = new QWebEngineView(window.widget());
  // The program's own pages and web content never share storage.
  const bool own = !spec.web_content && app.is_local_url(url);
  auto* page = new Page(own ? app.profile() : app.content_profile(), this, view_);
  connect(page, &QWebEnginePage::newWindowRequested, this, &WebView::new_window_requested);
  // Kept up to date as the page changes, so it never lags behind a document nobody asked about.
  connect(page, &QWebEnginePage::urlChanged, this, [this] { (void)document_url(); });
  connect(page, &QWebEnginePage::titleChanged, this, [this] { (void)document_url(); });
  connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    (void)document_url();
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) failed_url_ = info.url();
    else if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) failed_url_.clear();
    // Set before the page's load hooks run: they are connected after this.
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) load_failure_ = failure_text(info);
    else load_failure_.reset();
  });
  transparent_ = spec.transparent;
  if (spec.transparent) page->setBackgroundColor(Qt::transparent);
  view_->setPage(page);

  bridge_ = new Bridge(this);
  channel_ = new QWebChannel(this);
  channel_->registerObject(QStringLiteral("bridge"), bridge_);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("fw-page-bridge"));
  script.setSourceCode(page_bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
  if (!spec.start_script.isEmpty()) {
    QWebEngineScript start;
    start.setName(QStringLiteral("fw-start"));
    start.setSourceCode(spec.start_script);
    start.setInjectionPoint(QWebEngineScript::DocumentCreation);
    start.setWorldId(QWebEngineScript::MainWorld);
    start.setRunsOnSubFrames(false);
    page->scripts().insert(start);
  }

  if (spec.edit_menu_only) {
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view_, &QWidget::customContextMenuRequested, this, &WebView::show_edit_menu);
  }

  set_bounds(spec.auto_resize ? QRectF(QPointF(0, 0), window.inner_size()) : spec.bounds);
  if (spec.visible) view_->show();
  else view_->hide();
  if (spec.focus) view_->setFocus(Qt::OtherFocusReason);
  // No URL: the caller loads the first page itself (after adding its scripts).
  if (spec.url.isEmpty()) return;
  if (spec.same_process_as) open_through(*spec.same_process_as, url);
  else view_->setUrl(url);
}

// A page opened by script lives in its opener's renderer process (the engine
// keeps a page and the windows it opens together); a page made here would get
// a process of its own. So the opener opens the page in a new window and this
// view takes that window over.
void WebView::open_through(WebView& opener, const QUrl& url) {
  opening_ = true;
  opener.opening_for_.emplace_back(this, url);
  // The new window is cut from its opener at once: each page keeps only its
  // own bridge, with its own label's rights.
  const QString target = QString::fromStdString(compact_json(nlohmann::json(url.toString().toStdString())));
  opener.eval_script("(() => { const w = window.open(" + target + ", '_blank'); if (w) w.opener = null; })()");
  // An opener that cannot open it (still loading, gone): the page loads on its own.
  QTimer::singleShot(kOpenThroughWaitMs, this, [this, url] {
    if (!opening_) return;
    opening_ = false;
    view_->setUrl(url);
  });
}

WebView::~WebView() {
  // The page must go before the profile; the view owns it.
  delete view_;
}

void WebView::show_edit_menu(const QPoint& pos) {
  QWebEngineContextMenuRequest* request = view_->lastContextMenuRequest();
  if (!request || !request->isContentEditable()) return;
  using Flag = QWebEngineContextMenuRequest::EditFlag;
  struct Item {
    const char* text;
    QWebEnginePage::WebAction action;
    Flag flag;
  };
  static const Item kItems[] = {
      {"Undo", QWebEnginePage::Undo, QWebEngineContextMenuRequest::CanUndo},
      {"Redo", QWebEnginePage::Redo, QWebEngineContextMenuRequest::CanRedo},
      {nullptr, QWebEnginePage::NoWebAction, {}},
      {"Cut", QWebEnginePage::Cut, QWebEngineContextMenuRequest::CanCut},
      {"Copy", QWebEnginePage::Copy, QWebEngineContextMenuRequest::CanCopy},
      {"Paste", QWebEnginePage::Paste, QWebEngineContextMenuRequest::CanPaste},
      {nullptr, QWebEnginePage::NoWebAction, {}},
      {"Select All", QWebEnginePage::SelectAll, QWebEngineContextMenuRequest::CanSelectAll},
  };
  auto* menu = new QMenu(view_);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QWebEngineView> view = view_;
  for (const Item& item : kItems) {
    if (!item.text) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromLatin1(item.text));
    action->setEnabled(request->editFlags().testFlag(item.flag));
    QWebEnginePage::WebAction web_action = item.action;
    connect(action, &QAction::triggered, menu, [view, web_action] {
      if (view) view->page()->triggerAction(web_action);
    });
  }
  menu->popup(view_->mapToGlobal(pos));
}

QString WebView::window_label() const { return window_ ? window_->label() : QString(); }
QWebEnginePage* WebView::page() const { return view_->page(); }

void WebView::set_bounds(const QRectF& r) {
  // Qt widgets take device-independent pixels, which are our logical pixels.
  // Whatever a page reported, the rectangle must fit in int.
  auto px = [](double v) { return std::isfinite(v) ? qRound(std::clamp(v, -1e6, 1e6)) : 0; };
  view_->setGeometry(QRect(px(r.x()), px(r.y()), std::max(px(r.width()), 0), std::max(px(r.height()), 0)));
}

QRectF WebView::bounds() const { return QRectF(view_->geometry()); }
void WebView::show() { view_->show(); }
void WebView::hide() { view_->hide(); }
bool WebView::is_visible() const { return view_->isVisible(); }
void WebView::raise() { view_->raise(); }
void WebView::set_background(const QColor& colour) {
  if (!transparent_ && colour.isValid()) view_->page()->setBackgroundColor(colour);
}
void WebView::set_focus() { view_->setFocus(Qt::OtherFocusReason); }
void WebView::navigate(const QUrl& url) { view_->setUrl(url); }
QUrl WebView::url() const { return view_->url(); }
void WebView::eval_script(const QString& js) {
  // Running anything would start the page's own process, and the page is replaced anyway.
  if (opening_) return;
  view_->page()->runJavaScript(js, QWebEngineScript::MainWorld);
}

void WebView::close() {
  if (window_) window_->remove_child(this);
  app_.unregister_webview(this);
  deleteLater();
}

int WebView::listen(const std::string& event, int handler) {
  listeners_[event].insert(handler);
  emit listening(QString::fromStdString(event));
  return handler;
}

void WebView::unlisten(const std::string& event, int handler) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) listeners_.erase(it);
}

void WebView::deliver(const std::string& event, const std::string& payload_json) {
  if (!listeners_.count(event)) return;
  emit bridge_->event(QString::fromStdString(event), QString::fromStdString(payload_json));
}

std::size_t WebView::listener_count() const {
  std::size_t n = 0;
  for (const auto& [event, handlers] : listeners_) n += handlers.size();
  return n;
}

bool WebView::decide_navigation(const NavigationRequest& request) {
  return !on_navigation_ || on_navigation_(*this, request);
}

void WebView::new_window_requested(QWebEngineNewWindowRequest& request) {
  // Views that gave up waiting loaded their page themselves.
  std::erase_if(opening_for_, [](const auto& e) { return !e.first || !e.first->opening_; });
  auto waiting = std::find_if(opening_for_.begin(), opening_for_.end(),
                              [&](const auto& e) { return e.second == request.requestedUrl(); });
  if (waiting != opening_for_.end()) {
    WebView* target = waiting->first;
    opening_for_.erase(waiting);
    target->opening_ = false;
    request.openIn(target->page());
    return;
  }
  if (on_new_window_) {
    on_new_window_(*this, request);
    return;
  }
  if (!on_navigation_) return;
  NavigationRequest r;
  r.url = request.requestedUrl();
  r.kind = NavigationRequest::Kind::Link;
  r.new_window = true;
  r.user_initiated = request.isUserInitiated();
  on_navigation_(*this, r);
}

QUrl WebView::document_url() const {
  // The shown URL runs ahead of the document for a navigation the program
  // started; the history's current entry runs ahead for back and forward.
  // Where they agree no navigation is pending and that is the document's URL;
  // otherwise the document is still the last one seen.
  const QUrl shown = view_->page()->url();
  if (shown == view_->page()->history()->currentItem().url()) document_url_ = shown;
  return document_url_;
}

bool WebView::document_failed() const {
  const QUrl document = document_url();
  return !failed_url_.isEmpty() && !document.isEmpty() && document == failed_url_;
}

void WebView::new_document() {
  listeners_.clear();
  resources_.clear();
}

bool WebView::close_resource(int rid) { return resources_.erase(rid) > 0; }

int WebView::add_resource(std::shared_ptr<Store> store) {
  int rid = next_rid_++;
  resources_[rid] = std::move(store);
  return rid;
}

std::shared_ptr<Store> WebView::resource(int rid) const {
  auto it = resources_.find(rid);
  return it == resources_.end() ? nullptr : it->second;
}

void WebView::answer(int call_id, bool ok, const std::string& json) {
  emit bridge_->reply(call_id, ok, QString::fromStdString(json));
}

namespace {

struct PageWait {
  QTimer* poll;
  QTimer* limit;
  std::function<void()> finish;  // runs the caller's function once
};

// Asks `test` in `world` every `poll_ms` (once the caller starts the poll) and
// hands the wait and the answer to `on_true` when it answers true; the
// caller's function runs at the latest when `timeout_ms` ends.
PageWait wait_on_page(WebView& view, int timeout_ms, int poll_ms, const QString& test, quint32 world,
                      std::function<void()> fn, std::function<void(const PageWait&, const QVariant&)> on_true) {
  PageWait w{new QTimer(&view), new QTimer(&view), {}};
  w.poll->setInterval(poll_ms);
  w.limit->setSingleShot(true);
  auto done = std::make_shared<bool>(false);
  w.finish = [poll = w.poll, limit = w.limit, done, fn = std::move(fn)] {
    if (*done) return;
    *done = true;
    poll->deleteLater();
    limit->deleteLater();
    fn();
  };
  QObject::connect(w.limit, &QTimer::timeout, &view, w.finish);
  auto asking = std::make_shared<bool>(false);
  QObject::connect(w.poll, &QTimer::timeout, &view, [&view, asking, done, test, world, on_true, w] {
    if (*asking || *done) return;
    *asking = true;
    view.page()->runJavaScript(test, world, [asking, done, on_true, w](const QVariant& v) {
      *asking = false;
      if (v.toBool() && !*done) on_true(w, v);
    });
  });
  w.limit->start(timeout_ms);
  return w;
}

}  // namespace

void when_first_painted(WebView& view, int timeout_ms, std::function<void()> fn) {
  // Qt tells nobody when a page paints; the page's own paint timing knows.
  // Asking takes a few cheap round trips, from the end of the load on.
  static const QString painted = QStringLiteral(
      "location.href !== 'about:blank' && performance.getEntriesByName('first-contentful-paint').length > 0");
  const PageWait w = wait_on_page(view, timeout_ms, 20, painted, QWebEngineScript::MainWorld, std::move(fn),
                                  [](const PageWait& w, const QVariant&) { w.finish(); });
  QObject::connect(view.page(), &QWebEnginePage::loadFinished, w.poll, [poll = w.poll] { poll->start(); });
}

namespace {
// A plain cover in the window's background colour over the whole window,
// following its size.
class Curtain : public QWidget {
 public:
  explicit Curtain(QWidget* frame) : QWidget(frame) {
    setAutoFillBackground(true);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(frame->rect());
    frame->installEventFilter(this);
    raise();
    show();
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (obj == parent() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }
};
}  // namespace

void cover_until_first_painted(WebView& view, int timeout_ms) {
  QWidget* frame = view.window() ? view.window()->widget() : nullptr;
  if (!frame) return;
  QPointer<QWidget> curtain = new Curtain(frame);
  QPointer<WebView> watched = &view;
  when_first_painted(view, timeout_ms, [curtain, watched, timeout_ms] {
    if (!curtain) return;
    if (!watched) return curtain->deleteLater();
    // Painted by the page is not yet shown by the window: once more drawn.
    when_drawn_again(*watched, timeout_ms, [curtain] {
      if (curtain) curtain->deleteLater();
    });
  });
}

void when_drawn_again(WebView& view, int timeout_ms, std::function<void()> fn) {
  // In a world of its own: the page never sees the flag. The engine draws a
  // frame between two callbacks.
  static const QString arm = QStringLiteral(
      "window.__fwDrawn = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__fwDrawn = true; }));");
  static const QString drawn = QStringLiteral("window.__fwDrawn === true");
  auto* quick = qobject_cast<QQuickWidget*>(view.view()->focusProxy());
  if (!quick) quick = view.view()->findChild<QQuickWidget*>();
  QPointer<QQuickWindow> window = quick ? quick->quickWindow() : nullptr;
  // The engine's frames reach the widget as renders nobody else asks for. A
  // view shown again first gets back the picture it had when hidden, and under
  // load the page's new one comes well after the page has drawn it: the
  // engine's second frame since then is waited for too, at most as long again
  // as the page took to draw. Then the widget draws twice more, and then the
  // page's frame is there.
  auto engine_frames = std::make_shared<int>(0);
  auto forcing = std::make_shared<bool>(false);
  QElapsedTimer since_arm;
  since_arm.start();
  auto shown = [window, engine_frames, forcing, since_arm](const PageWait& w, const QVariant&) {
    w.poll->stop();
    if (!window) return w.finish();
    auto force = [window, forcing, finish = w.finish, limit = w.limit] {
      if (std::exchange(*forcing, true)) return;
      if (!window) return finish();
      auto renders = std::make_shared<int>(0);
      QObject::connect(
          window, &QQuickWindow::afterRendering, limit,
          [window, renders, finish] {
            // The engine may have replaced the widget since this was queued.
            if (!window || ++*renders >= 2) finish();
            else window->update();
          },
          Qt::QueuedConnection);
      window->update();
    };
    if (*engine_frames >= 2) return force();
    QObject::connect(
        window, &QQuickWindow::afterRendering, w.limit, [engine_frames, force] { if (*engine_frames >= 2) force(); },
        Qt::QueuedConnection);
    QTimer::singleShot(std::max<qint64>(since_arm.elapsed(), 16), w.limit, force);
  };
  const PageWait w =
      wait_on_page(view, timeout_ms, 16, drawn, QWebEngineScript::ApplicationWorld, std::move(fn), shown);
  if (window)
    QObject::connect(
        window, &QQuickWindow::afterRendering, w.limit, [engine_frames, forcing] { if (!*forcing) ++*engine_frames; },
        Qt::QueuedConnection);
  view.page()->runJavaScript(arm, QWebEngineScript::ApplicationWorld);
  w.poll->start();
}

void when_drawn_ready(WebView& view, int timeout_ms, const QString& ready, std::function<void()> fn) {
  auto done = std::make_shared<bool>(false);
  auto once = [done, fn = std::move(fn)] {
    if (!std::exchange(*done, true)) fn();
  };
  QTimer::singleShot(timeout_ms, &view, once);
  QPointer<WebView> watched = &view;
  const PageWait w = wait_on_page(view, timeout_ms, 16, ready, QWebEngineScript::ApplicationWorld, [] {},
                                  [watched, timeout_ms, once](const PageWait& w, const QVariant&) {
                                    w.finish();
                                    if (watched) when_drawn_again(*watched, timeout_ms, once);
                                  });
  w.poll->start();
}

void when_answered(WebView& view, int timeout_ms, const QString& test, std::function<void(const QVariant&)> fn) {
  auto answer = std::make_shared<QVariant>();
  const PageWait w = wait_on_page(view, timeout_ms, 16, test, QWebEngineScript::ApplicationWorld,
                                  [answer, fn = std::move(fn)] { fn(*answer); },
                                  [answer](const PageWait& w, const QVariant& v) {
                                    *answer = v;
                                    w.finish();
                                  });
  w.poll->start();
}

void when_shown(WebView& view, int timeout_ms, std::function<bool(const QImage&)> shows, std::function<void()> fn) {
  auto* quick = qobject_cast<QQuickWidget*>(view.view()->focusProxy());
  if (!quick) quick = view.view()->findChild<QQuickWidget*>();
  if (!quick) return fn();
  QPointer<QQuickWidget> widget = quick;
  // A picture of what it shows now, then again every frame's time until it passes.
  auto* poll = new QTimer(&view);
  poll->setInterval(16);
  QElapsedTimer since;
  since.start();
  auto check = [poll, widget, since, timeout_ms, shows = std::move(shows), fn = std::move(fn)] {
    if (widget && since.elapsed() < timeout_ms && !shows(widget->grabFramebuffer())) return;
    poll->stop();
    poll->deleteLater();
    fn();
  };
  QObject::connect(poll, &QTimer::timeout, poll, check);
  poll->start();
}

}  // namespace fw
