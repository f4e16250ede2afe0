#include "src/overlay.h"

#include <QWidget>

#include <atomic>

#include "framework/clock.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/lib.h"
#include "src/webviews.h"

namespace qel::overlay {

namespace {

// 0: not set; else the monotonic time it was set at, plus one so that 0 never counts as set.
std::atomic<long long> g_ignore_next_focus{0};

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
  if (!w) return;
  place_overlay(app);
  (void)webviews::emit_text(app, "overlay", "qel://overlay", view);
  w->set_ignore_cursor_events(false);
  w->show();
  // Qt may give the window a fresh native window above it on show: raise it each time.
  w->set_focus();
}

void hide_overlay(fw::App& app) {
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
  (void)webviews::emit_text(app, "overlay", "qel://overlay", "closed");
  if (fw::Window* main = app.get_window("main")) {
    set_ignore_next_focus();
    main->set_focus();
  }
}

void on_overlay_window_event(fw::Window& window, fw::WindowEvent& event) {
  if (event.kind == fw::WindowEventKind::Unfocused) hide_overlay(window.app());
}

}  // namespace qel::overlay
