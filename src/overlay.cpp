#include "src/overlay.h"

#include <QColor>
#include <QPalette>
#include <QWebEnginePage>
#include <QWidget>

#include <atomic>
#include <optional>
#include <utility>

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
  // draws its dimmed backdrop over main's own background, opaque.
  QColor backdrop = Qt::transparent;
  if (fw::Window* main = app.get_window("main"); main && main->widget() && !fw::compositing_active())
    backdrop = main->widget()->palette().color(QPalette::Window);
  if (page->page()->backgroundColor() != backdrop) page->page()->setBackgroundColor(backdrop);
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
