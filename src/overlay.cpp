#include "src/overlay.h"

#include <QBuffer>
#include <QColor>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWidget>

#include <atomic>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/lib.h"
#include "src/theme.h"
#include "src/webviews.h"

namespace qel::overlay {

namespace {

// 0: not set; else the monotonic time it was set at, plus one so that 0 never counts as set.
std::atomic<long long> g_ignore_next_focus{0};

constexpr const char* kOverlayEvent = "qel://overlay";
constexpr const char* kPendingHook = "qel-overlay-pending-hook";
// The view asked for while the overlay's page did not listen yet.
std::optional<std::string> g_pending_view;

constexpr const char* kBackdropEvent = "qel://overlay-backdrop";
constexpr const char* kBackdropPath = "/overlay-backdrop.bmp";
unsigned g_backdrops = 0;  // a new address for each picture: the engine keeps images it has seen

// An overlay being opened is shown out of sight until its page has drawn
// what it is to show: mapped before, it showed black or a plain backdrop
// with no picture, or the theme it had before, for up to a second. Each
// opening has its number; a wait that outlives its opening does nothing.
bool g_warming = false;
unsigned g_openings = 0;
// A page that never draws still gets its overlay shown; a busy machine may
// take seconds to draw it, and a blank one shown early helps nobody.
constexpr int kDrawWaitMs = 10000;

// A text as a string literal in the page's script.
QString js_text(const std::string& text) { return QString::fromStdString(nlohmann::json(text).dump()); }

// Without a compositor nothing under the overlay shows through it: its page
// draws a picture of main's area as it is on screen under its dimming.
// Uncompressed: taken at every showing, it must cost next to nothing.
std::optional<std::string> picture_of_main(fw::App& app) {
  fw::Window* main = app.get_window("main");
  QWidget* content = main ? main->widget() : nullptr;
  QScreen* screen = content ? content->screen() : nullptr;
  if (!screen) return std::nullopt;
  const QPoint at = content->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
  const QPixmap shot = screen->grabWindow(0, at.x(), at.y(), content->width(), content->height());
  if (shot.isNull()) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !shot.toImage().save(&buffer, "BMP")) return std::nullopt;
  app.serve(kBackdropPath, bytes, "image/bmp");
  QUrl url = app.asset_origin();
  url.setPath(kBackdropPath);
  url.setQuery("n=" + QString::number(++g_backdrops));
  return url.toString().toStdString();
}

// The overlay window counts only while every web view in it carries its label.
fw::Window* overlay_window(fw::App& app) {
  fw::WebView* view = app.get_webview("overlay");
  if (!view || !view->window()) return nullptr;
  fw::Window* w = view->window();
  for (const auto& c : w->children())
    if (c && c->label() != w->label()) return nullptr;
  return w->label() == "overlay" ? w : nullptr;
}

}  // namespace

void set_ignore_next_focus() { g_ignore_next_focus.store(fw::clock().monotonic_ms() + 1); }

bool take_ignore_next_focus() {
  long long set_at = g_ignore_next_focus.exchange(0);
  if (set_at == 0) return false;
  return fw::clock().monotonic_ms() + 1 - set_at <= kIgnoreFocusGraceMs;
}

bool overlay_is_shown(fw::App& app) {
  fw::Window* w = overlay_window(app);
  return w && w->is_visible();
}

void place_overlay(fw::App& app) {
  // One on its way is placed once its page has drawn.
  if (g_warming) return;
  fw::Window* main = app.get_window("main");
  fw::Window* w = overlay_window(app);
  if (!main || !w || !main->widget() || !w->widget()) return;
  // Logical pixels on both sides: Qt maps them to the same device pixels.
  QWidget* content = main->widget();
  QRect area(content->mapToGlobal(QPoint(0, 0)), content->size());
  w->widget()->setGeometry(area);
}

void show_overlay(fw::App& app, const std::string& view) {
  // Asked for before idle time built it: build it now.
  if (!overlay_window(app)) create_overlay(app);
  fw::Window* w = overlay_window(app);
  fw::WebView* page = app.get_webview("overlay");
  if (!w || !page) return;
  if (!page->has_listener(kOverlayEvent)) {
    // Its page is still loading: an event now would be lost and the window
    // would cover main with nothing. It gets the view once it listens, and
    // only then shows.
    g_pending_view = view;
    if (!page->property(kPendingHook).toBool()) {
      page->setProperty(kPendingHook, true);
      QObject::connect(
          page, &fw::WebView::listening, page,
          [&app](const QString& event) {
            if (event.toStdString() != kOverlayEvent || !g_pending_view) return;
            std::string held = *std::exchange(g_pending_view, std::nullopt);
            show_overlay(app, held);
          },
          Qt::QueuedConnection);
    }
    return;
  }
  g_pending_view.reset();
  const bool was_visible = w->is_visible();
  place_overlay(app);
  // Without a compositor the transparent page would show black: the page then
  // draws its dimmed backdrop over a picture of main, and where it has none
  // yet over main's own background, opaque.
  const bool composited = fw::compositing_active();
  QColor backdrop = Qt::transparent;
  if (fw::Window* main = app.get_window("main"); main && main->widget() && !composited)
    backdrop = main->widget()->palette().color(QPalette::Window);
  if (page->page()->backgroundColor() != backdrop) page->page()->setBackgroundColor(backdrop);
  // Taken before the overlay covers main; one already shown keeps its own.
  std::optional<std::string> picture;
  if (!was_visible) {
    picture = composited ? std::nullopt : picture_of_main(app);
    (void)app.emit_to("overlay", kBackdropEvent, picture ? nlohmann::json(*picture).dump() : "null");
  }
  (void)webviews::emit_text(app, "overlay", kOverlayEvent, view);
  // The page reads the theme the main window left in storage, which may not
  // have reached it yet: it gets the one in force, after it has read.
  std::optional<std::string> theme;
  {
    theme::SharedTheme& shared = theme::shared_theme(app);
    std::lock_guard lock(shared.mutex);
    theme = shared.theme;
  }
  if (theme) page->eval_script("document.documentElement.setAttribute('data-theme', " + js_text(*theme) + ")");
  w->set_ignore_cursor_events(false);
  if (was_visible) {
    // Already there, or on its way: the view changes in place. Qt may give
    // a shown window a fresh native window above it: raise it each time.
    if (g_warming) w->widget()->activateWindow();
    else w->set_focus();
    return;
  }

  // Out of sight first, off the screen but for its corner pixel in the
  // screen's, where the engine draws it as it would on it. A window wholly off
  // the screen is never exposed, and one never exposed is never drawn; under
  // main instead, the engine drew it anew once raised.
  g_warming = true;
  const unsigned opening = ++g_openings;
  QWidget* widget = w->widget();
  const QRect desktop = widget->screen() ? widget->screen()->virtualGeometry() : QRect();
  widget->move(desktop.right(), desktop.bottom());
  // The picture decoded before it counts as drawn: the backdrop never shows without it.
  QString ready = "(() => { const root = document.querySelector('.overlay-root.open');"
                  " if (!root || !root.firstElementChild) return false;";
  if (theme) ready += " if (document.documentElement.dataset.theme !== " + js_text(*theme) + ") return false;";
  if (picture) {
    const QString url = js_text(*picture);
    page->page()->runJavaScript("(() => { const i = new Image(); i.src = " + url +
                                    "; const done = () => { window.__qelDecoded = " + url +
                                    "; }; i.decode().then(done, done); })()",
                                QWebEngineScript::ApplicationWorld);
    ready += " if (window.__qelDecoded !== " + url + " || !root.style.getPropertyValue('--overlay-picture').includes(" +
             url + ")) return false;";
  }
  ready += " return true; })()";
  w->show();
  // The keys typed meanwhile are the palette's: it has the focus from the start.
  widget->activateWindow();
  fw::when_drawn_ready(*page, kDrawWaitMs, ready, [&app, opening] {
    if (!g_warming || opening != g_openings) return;
    g_warming = false;
    fw::Window* shown = overlay_window(app);
    if (!shown || !shown->is_visible()) return;
    place_overlay(app);
    shown->set_focus();
  });
}

void hide_overlay(fw::App& app) {
  g_pending_view.reset();
  g_warming = false;
  fw::Window* w = overlay_window(app);
  if (!w) return;
  w->set_ignore_cursor_events(true);
  // Hiding the focused overlay makes it lose the focus at once, which asks to
  // hide it again while it still counts as visible: one hide is enough.
  static bool hiding = false;
  if (hiding || !w->is_visible()) return;
  hiding = true;
  w->hide();
  hiding = false;
  (void)webviews::emit_text(app, "overlay", kOverlayEvent, "closed");
  if (fw::Window* main = app.get_window("main")) {
    set_ignore_next_focus();
    main->set_focus();
  }
}

void on_overlay_window_event(fw::Window& window, fw::WindowEvent& event) {
  if (event.kind == fw::WindowEventKind::Unfocused) hide_overlay(window.app());
}

}  // namespace qel::overlay
