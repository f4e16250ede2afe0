#include "framework/page_fullscreen.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <map>
#include <utility>

#include "framework/webview.h"
#include "framework/window.h"

namespace fw {

namespace {

struct Watched {
  std::function<void(WebView&)> on_left;
  std::function<bool(WebView&)> seen;
  bool full = false;  // the engine holds the page in full screen
};

// By the view itself: never by an object name, which a page may write.
std::map<const WebView*, Watched>& watched() {
  static std::map<const WebView*, Watched> map;
  return map;
}

void left(WebView& view) {
  auto it = watched().find(&view);
  if (it == watched().end() || !it->second.full) return;
  it->second.full = false;
  if (auto hook = it->second.on_left) hook(view);
}

// Escape and F11 leave a page's full screen from anywhere in its window; the
// page never sees them then, so they give it no user activation with which to
// ask for full screen again (the engine refuses a request without one).
class FullScreenKeys : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() != QEvent::KeyPress || !obj->isWidgetType()) return false;
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key != Qt::Key_Escape && key != Qt::Key_F11) return false;
    QWidget* top = static_cast<QWidget*>(obj)->window();
    std::vector<QPointer<WebView>> full;
    for (auto& [view, w] : watched())
      if (w.full && view->window() && view->window()->widget() == top) full.emplace_back(const_cast<WebView*>(view));
    if (full.empty()) return false;
    for (const QPointer<WebView>& v : full)
      if (v) leave_page_fullscreen(*v);
    return true;
  }
};

// Only a view the person sees may hold its page full screen: one hidden (an
// app switched away from, a view covered) gives it up as it goes, whichever
// way it was hidden. A hidden window's views go with it; a minimised one's
// (a spontaneous hide) keep it.
class HideEnds : public QObject {
 public:
  explicit HideEnds(WebView& view) : QObject(view.view()), view_(&view) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Hide && !e->spontaneous() && view_) leave_page_fullscreen(*view_);
    return false;
  }

 private:
  QPointer<WebView> view_;
};

// A minimised window keeps its views "visible" to Qt, and a full screen taken
// there comes back with the window.
bool person_sees(WebView& view, const Watched& w) {
  if (!view.is_visible()) return false;
  const QWidget* top = view.view() ? view.view()->window() : nullptr;
  if (!top || !top->isVisible() || top->isMinimized()) return false;
  return !w.seen || w.seen(view);
}

void install_keys() {
  static QPointer<FullScreenKeys> keys;
  if (keys || !qApp) return;
  keys = new FullScreenKeys(qApp);
  qApp->installEventFilter(keys);
}

}  // namespace

void allow_page_fullscreen(WebView& view, std::function<void(WebView&)> on_left, std::function<bool(WebView&)> seen) {
  QWebEnginePage* page = view.page();
  if (!page) return;
  install_keys();
  // Off by default in the engine: requestFullscreen() would fail before reaching the handler.
  page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  const bool first = watched().count(&view) == 0;
  watched()[&view].on_left = std::move(on_left);
  watched()[&view].seen = std::move(seen);
  if (!first) return;
  WebView* v = &view;
  QObject::connect(&view, &QObject::destroyed, qApp, [v] { watched().erase(v); });
  if (QWebEngineView* widget = view.view()) widget->installEventFilter(new HideEnds(view));
  QObject::connect(page, &QWebEnginePage::fullScreenRequested, &view, [v](QWebEngineFullScreenRequest request) {
    auto it = watched().find(v);
    if (it == watched().end()) return request.reject();
    // A page the person does not see (its timer ran on while hidden, behind
    // another app, or in a minimised window) takes no screen.
    if (request.toggleOn() && !person_sees(*v, it->second)) return request.reject();
    if (request.toggleOn()) {
      request.accept();
      it->second.full = true;
    } else {
      request.accept();
      left(*v);
    }
  });
}

bool page_fullscreen(const WebView& view) {
  auto it = watched().find(&view);
  return it != watched().end() && it->second.full;
}

void leave_page_fullscreen(WebView& view) {
  auto it = watched().find(&view);
  if (it == watched().end() || !it->second.full) return;
  if (QWebEnginePage* page = view.page()) page->triggerAction(QWebEnginePage::ExitFullScreen);
  // The engine's own report of the exit comes later, or not at all when the page is going.
  left(view);
}

}  // namespace fw
