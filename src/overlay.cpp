#include "src/overlay.h"

#include <QBuffer>
#include <QColor>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QWebEnginePage>
#include <QWidget>

#include <atomic>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/lib.h"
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
  if (!w->is_visible()) {
    std::optional<std::string> picture = composited ? std::nullopt : picture_of_main(app);
    (void)app.emit_to("overlay", kBackdropEvent, picture ? nlohmann::json(*picture).dump() : "null");
  }
  (void)webviews::emit_text(app, "overlay", kOverlayEvent, view);
  w->set_ignore_cursor_events(false);
  w->show();
  // Qt may give the window a fresh native window above it on show: raise it each time.
  w->set_focus();
}

void hide_overlay(fw::App& app) {
  g_pending_view.reset();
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
