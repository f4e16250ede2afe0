#include "src/popups.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWidget>
#include <QWindow>
#include <QEvent>

#include <algorithm>
#include <map>

#include "framework/clock.h"
#include "framework/log.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/navigation.h"
#include "src/webviews.h"

namespace qel::popups {

namespace {

using webviews::TargetAction;

// A hidden pop-up whose load ended without a page of its own waits this long before it closes: the
// engine tells of a download that load turned into a moment after the load ends.
constexpr int kSettleMs = 3000;
// A blank one waits longer: its opener may still send it to a page.
constexpr int kBlankGraceMs = 15000;
// However its loads come and go, a pop-up that has not shown by then ends: a page that keeps sending
// it to answers with no content must not keep a hidden window running its script.
constexpr int kHiddenLifeMs = 30000;
// The one load that outlives that end: what the person asked the window for, while its server has not
// answered. A report the server takes its time over comes as a download that answer starts, and closing
// the window first cancels it unseen. Bounded too: a page must not keep a hidden window by one click.
constexpr int kPersonsRequestMs = 300000;
// How long after it shows a pop-up's frame is waited for, to fit it on the screen.
constexpr int kFrameFitMs = 5000;

std::map<std::string, int>& hidden_counts() {
  static std::map<std::string, int> counts;
  return counts;
}

class PopUp;
// Each pop-up by its view.
std::map<const QObject*, PopUp*>& popups_by_view() {
  static std::map<const QObject*, PopUp*> map;
  return map;
}

// Asked in a script world of the program's own, which the page's scripts cannot reach: the URL of
// the navigation that made the document the window holds now. The first, empty document of a new
// window has none, whatever its opener writes into it and wherever its history then points; only a
// document the engine loaded has one (its error page too).
const char kLoadedDocumentScript[] =
    "(() => { const n = performance.getEntriesByType('navigation'); return n.length ? String(n[0].name) : null; })()";

// One pop-up, from its request to its end. It lives as long as its web view.
class PopUp : public QObject {
 public:
  // `engines`: the engine's word that the person opened it, which any key typed into the page gives too;
  // `persons`: the person's own click, tap or activating key led to it.
  PopUp(fw::App& app, std::string opener, fw::WebView& view, const QUrl& requested, bool engines, bool persons)
      : QObject(&view), app_(app), opener_(std::move(opener)), view_(&view), view_key_(&view), requested_(requested),
        persons_(persons), persons_step_(persons),
        awaiting_person_(engines && requested.scheme() != QLatin1String("about")) {
    ++hidden_counts()[opener_];
    popups_by_view()[view_key_] = this;
    QWebEnginePage* page = view.page();
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) { on_loading(info); });
    connect(page, &QWebEnginePage::urlChanged, this, [this] { check_document(); });
    // Hidden, it is there only for its opener's page: it goes with the opener's view.
    if (fw::WebView* opener_view = app.get_webview(webviews::app_label(opener_)))
      connect(opener_view, &QObject::destroyed, this, [this] { if (hidden_) close(); });
    // A download its load turned into keeps it until the file is in.
    connect(page->profile(), &QWebEngineProfile::downloadRequested, this,
            [this](QWebEngineDownloadRequest* download) { on_download(download); });
    fw::clock().single_shot(kHiddenLifeMs, this, [this] {
      expired_ = true;
      settle(0);
    });
    if (awaiting_person_)
      fw::clock().single_shot(kPersonsRequestMs, this, [this] {
        if (!awaiting_person_) return;
        awaiting_person_ = false;
        if (hidden_)
          fw::log_warn("qel_desktop_lib::webviews", "popup for " + webviews::url_log_form(requested_) +
                                                        " failed: no answer in " +
                                                        std::to_string(kPersonsRequestMs / 1000) + " s");
        settle(0);
      });
  }
  ~PopUp() override {
    release();
    popups_by_view().erase(view_key_);
  }

  bool persons_step() const { return persons_step_; }

  // Every step of its page passes here before it goes; any but the first is the page's, not the
  // person's. It replaces the load under way without always telling of a start of its own (the
  // engine's loading was never done), so this is where it is seen. A server's redirect is that request's.
  void on_navigation(const fw::NavigationRequest& r) {
    if (!r.main_frame || r.kind == fw::NavigationRequest::Kind::Redirect) return;
    if (stepped_ || r.url != requested_) awaiting_person_ = false;
    persons_step_ = persons_ && !stepped_ && (r.url == requested_ || requested_.scheme() == QLatin1String("about"));
    stepped_ = true;
  }

 private:
  void release() {
    if (!hidden_) return;
    hidden_ = false;
    --hidden_counts()[opener_];
  }

  bool allowed(const QUrl& url) const {
    return !url.isEmpty() && url.scheme() != QLatin1String("about") &&
           webviews::classify_target(webviews::shell_state(app_).apps, opener_, url).kind == TargetAction::Kind::Allow;
  }

  void on_loading(const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
      loading_ = true;
      return;
    }
    loading_ = false;
    // The person's request is answered: when that answer is a download, the engine tells of it a moment
    // later, so it gets its moment after the end too.
    const bool answered = awaiting_person_;
    awaiting_person_ = false;
    check_document();
    settle(info.url().scheme() == QLatin1String("about") ? kBlankGraceMs : kSettleMs, answered);
  }

  // Shown once the engine has put a page of its own in the first document's place: a write into
  // that document, and any history step it then takes, never show it (the engine crashes drawing a
  // new window whose first document was written into). A page whose images are slow still shows.
  void check_document() {
    if (!hidden_ || !view_) return;
    QPointer<PopUp> self = this;
    view_->page()->runJavaScript(QString::fromLatin1(kLoadedDocumentScript), QWebEngineScript::ApplicationWorld,
                                 [self](const QVariant& result) {
                                   if (!self || !self->hidden_ || !self->view_) return;
                                   // No entry: nothing the engine loaded, a written document.
                                   if (result.userType() != QMetaType::QString) return;
                                   // An entry with no name: the engine keeps a blob's address out of it.
                                   const QUrl loaded(result.toString());
                                   const bool error_page = loaded.scheme() == QLatin1String("chrome-error");
                                   if (!loaded.isEmpty() && !error_page && !self->allowed(loaded)) return;
                                   if (!self->allowed(self->view_->page()->url())) return;
                                   self->show();
                                 });
  }

  void show() {
    fw::Window* w = view_->window();
    if (!hidden_ || !w) return;
    release();
    // Its frame is known only once the window manager has framed it: until then, and for a moment,
    // the frame is fitted in too.
    fitting_ = true;
    w->widget()->installEventFilter(this);
    fw::clock().single_shot(kFrameFitMs, this, [this] { fitting_ = false; });
    w->show();
    // Only a window the person opened takes the keyboard; one the page opened alone waits for their click.
    if (persons_) w->set_focus();
    fit_frame();
  }

  bool eventFilter(QObject*, QEvent* e) override {
    if (fitting_ && (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show))
      fit_frame();
    return false;
  }

  // Keeps the whole window, frame and all, inside the screen area it may use.
  void fit_frame() {
    if (!view_ || !view_->window()) return;
    QWidget* widget = view_->window()->widget();
    QWindow* handle = widget->windowHandle();
    if (!handle) return;
    const QMargins frame = handle->frameMargins();
    if (frame.isNull()) return;
    fitting_ = false;
    QScreen* screen = widget->screen();
    if (!screen) return;
    const QRect now = widget->geometry();
    const QRect fitted = fit_in(now, true, screen->availableGeometry().marginsRemoved(frame));
    if (fitted != now) widget->setGeometry(fitted);
  }

  void close() {
    if (view_)
      if (fw::Window* w = view_->window()) w->close();
  }

  // Closes a hidden pop-up that has nothing left to wait for: no load under way, no download of its
  // own. It never got a page it may show (a download, an empty answer, a stopped load, a written
  // blank window), so nothing of it would ever reach the person. Once its time is up, a load under
  // way no longer keeps it, unless it is the person's own request still waiting for its answer.
  void settle(int delay_ms, bool keep_delay = false) {
    if (kept()) return;
    const unsigned n = ++settles_;
    fw::clock().single_shot(expired_ && !keep_delay ? 0 : delay_ms, this, [this, n] {
      if (n != settles_ || kept()) return;
      close();
    });
  }

  bool kept() const {
    return !hidden_ || downloads_ > 0 || (loading_ && (!expired_ || awaiting_person_));
  }

  void on_download(QWebEngineDownloadRequest* download) {
    if (!view_ || fw::download_view(download) != view_->label() || download->isFinished()) return;
    ++downloads_;
    auto done = std::make_shared<bool>(false);
    QPointer<PopUp> self = this;
    auto finish = [self, done] {
      if (*done || !self) return;
      *done = true;
      --self->downloads_;
      self->settle(0);
    };
    connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, finish);
    connect(download, &QObject::destroyed, this, finish);
  }

  fw::App& app_;
  const std::string opener_;
  QPointer<fw::WebView> view_;
  const QObject* const view_key_;
  const QUrl requested_;
  const bool persons_;    // the person opened it
  bool persons_step_;     // the step under way is the person's own
  bool awaiting_person_;  // the person opened it, and the load they asked for has no answer yet
  bool stepped_ = false;  // a step has been asked of its page
  bool hidden_ = true;    // counted in hidden_counts() until shown or gone
  bool loading_ = false;
  bool expired_ = false;  // its time to show is up
  int downloads_ = 0;     // under way, started by its page
  unsigned settles_ = 0;  // only the latest planned close may happen
  bool fitting_ = false;  // shown, its frame not fitted yet
};

QScreen* screen_of_opener(fw::App& app, const std::string& opener_key) {
  if (fw::WebView* v = app.get_webview(webviews::app_label(opener_key)))
    if (fw::Window* w = v->window())
      if (QScreen* s = w->widget()->screen()) return s;
  return QGuiApplication::primaryScreen();
}

}  // namespace

bool may_open_hidden(const std::string& opener_key) { return hidden_counts()[opener_key] < kMaxHidden; }

bool persons_step(const QObject& view) {
  const auto it = popups_by_view().find(&view);
  return it != popups_by_view().end() && it->second->persons_step();
}

QRect fit_in(const QRect& wanted, bool placed, const QRect& available) {
  if (available.isEmpty()) return wanted;
  const int w = std::clamp(wanted.width(), 1, available.width());
  const int h = std::clamp(wanted.height(), 1, available.height());
  if (!placed) return QRect(available.left(), available.top(), w, h);
  const int x = std::clamp(wanted.x(), available.left(), available.left() + available.width() - w);
  const int y = std::clamp(wanted.y(), available.top(), available.top() + available.height() - h);
  return QRect(x, y, w, h);
}

fw::WebView* open(fw::App& app, const std::string& opener_key, const QString& label,
                  QWebEngineNewWindowRequest& request, bool persons, Handlers handlers, std::string* error) {
  const QRect asked = request.requestedGeometry();
  // The engine gives no position as an empty rectangle; (0, 0) is a place like any other.
  const bool placed = !asked.isNull();
  const QSize size = asked.width() > 0 && asked.height() > 0 ? asked.size() : QSize(kDefaultWidth, kDefaultHeight);
  QScreen* screen = screen_of_opener(app, opener_key);
  const QRect place = fit_in(QRect(asked.topLeft(), size), placed, screen ? screen->availableGeometry() : QRect());
  fw::WindowSpec ws;
  ws.label = label;
  ws.title = request.requestedUrl().toString(QUrl::FullyEncoded);
  // Shown once a page of its own is in it.
  ws.visible = false;
  ws.transient = true;
  ws.focused = persons;
  ws.inner_size = QSizeF(place.size());
  QString why;
  fw::Window* window = app.build_window(ws, &why);
  if (!window) {
    *error = why.toStdString();
    return nullptr;
  }
  // Placed before it shows, so that the window manager is told where.
  if (placed) window->widget()->move(place.topLeft());
  fw::WebViewSpec vs;
  vs.label = label;
  vs.auto_resize = true;
  vs.web_content = true;
  // The pop-up hears each step first; it is made once the view is.
  auto popup = std::make_shared<QPointer<PopUp>>();
  vs.on_navigation = [popup, hook = std::move(handlers.on_navigation)](fw::WebView& v, const fw::NavigationRequest& r) {
    if (*popup) (*popup)->on_navigation(r);
    return !hook || hook(v, r);
  };
  fw::WebView* view = window->add_child(vs, &why);
  if (!view) {
    *error = why.toStdString();
    window->destroy();
    return nullptr;
  }
  fw::PageHooks hooks;
  hooks.on_page_load = std::move(handlers.on_page_load);
  hooks.on_title_changed = [](fw::WebView& v, const QString& title) {
    if (fw::Window* w = v.window()) w->set_title(title);
  };
  hooks.on_download_finished = std::move(handlers.on_download_finished);
  hooks.print_on_request = true;
  hooks.close_window_on_request = true;
  fw::set_page_hooks(*view, std::move(hooks));
  *popup = new PopUp(app, opener_key, *view, request.requestedUrl(), request.isUserInitiated(), persons);
  return view;
}

}  // namespace qel::popups
