#pragma once
// A top-level window found by label. Its content is child web views.

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <optional>
#include <vector>

#include "framework/app.h"

namespace fw {

class Window;

// The native widget of a window; reports its events to the Window.
class FrameWidget : public QWidget {
  Q_OBJECT
 public:
  FrameWidget(Window* owner, QWidget* parent, Qt::WindowFlags flags);

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;

 private:
  Window* owner_;
};

class Window : public QObject {
  Q_OBJECT
 public:
  Window(App& app, const WindowSpec& spec);
  ~Window() override;

  const QString& label() const { return label_; }
  QWidget* widget() const { return widget_; }
  App& app() const { return app_; }

  // Client size in logical pixels; the scale factor of its screen.
  QSizeF inner_size() const;
  double scale_factor() const;

  void show();
  void hide();
  bool is_visible() const;
  void unminimize();
  void minimize();
  void set_focus();
  void toggle_maximize();
  void set_title(const QString& title);
  // Full screen and back to the state it had before (maximised or not).
  void set_fullscreen(bool on);
  bool is_fullscreen() const;
  // Full screen lent to a page: leaving it gives back the window's own state,
  // and that state, not the page's, is what the window keeps.
  void set_page_fullscreen(bool on);
  bool page_fullscreen() const { return page_fullscreen_; }
  // The full-screen state to save in place of the window's own, if any.
  std::optional<bool> kept_fullscreen() const;
  // Light or dark background behind the web views (seen while they repaint).
  void set_theme(bool dark);
  void set_ignore_cursor_events(bool ignore);
  void start_dragging();
  // Asks to close: the window-event hook may keep it.
  void close();
  // Closes without asking (owned windows go with their owner).
  void destroy();

  WebView* add_child(const WebViewSpec& spec, QString* error);
  const std::vector<QPointer<WebView>>& children() const { return children_; }
  void remove_child(WebView* view);
  void add_owned(Window* w) { owned_.push_back(w); }

  bool resizable() const { return resizable_; }
  bool frameless() const { return frameless_; }

  // From FrameWidget.
  bool on_close_requested();
  void on_resized();
  void on_moved();
  void on_focus(bool gained);
  void on_scale_changed();
  void on_native_window();

 private:
  App& app_;
  QString label_;
  QPointer<FrameWidget> widget_;
  std::vector<QPointer<WebView>> children_;
  std::vector<QPointer<Window>> owned_;
  bool resizable_ = true;
  bool frameless_ = false;
  bool destroying_ = false;
  double last_scale_ = 1.0;
  bool page_fullscreen_ = false;
  bool fullscreen_before_page_ = false;
  QColor background_;  // the theme's, once one is set
};

// Whether what lies under a translucent window shows through it: on X11 only
// while a compositing manager runs (else it shows black); elsewhere always.
bool compositing_active();

// Lets frameless windows be resized from their edges although web views cover them.
void install_edge_resize_filter();

}  // namespace fw
