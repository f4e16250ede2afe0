/*
 * FrameWidget forwards its native events (activation, screen change, a new native window id,
 * close, resize, move) to its Window, which turns them into window events sent through App. Window
 * builds its FrameWidget from a spec, deletes its child web views with itself, and destroys its
 * owned windows when it is destroyed. Closing takes two steps: a close request first asks the
 * app's window-event hook, and only if the close is not prevented does a queued destroy follow.
 * The theme colour goes to the widget's palette, to every child view and, on X11, to the native
 * window's background pixel. The file also checks X11 for a compositing manager and adds an
 * application-wide filter that lets frameless windows be resized from their edges.
 */
#include "framework/window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QPalette>
#include <QWindow>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

#include "framework/webview.h"

namespace fw {

FrameWidget::FrameWidget(Window* owner, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), owner_(owner) {}

bool FrameWidget::event(QEvent* e) {
  // Each handled event is forwarded and still passed on to QWidget::event, so the widget's own
  // handling is unchanged.
  switch (e->type()) {
    case QEvent::WindowActivate:
      owner_->on_focus(true);
      break;
    case QEvent::WindowDeactivate:
      owner_->on_focus(false);
      break;
    case QEvent::ScreenChangeInternal:
      owner_->on_scale_changed();
      break;
    // A new native window has no background pixel yet, so on_native_window sets it again.
    case QEvent::WinIdChange:
      owner_->on_native_window();
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

void FrameWidget::closeEvent(QCloseEvent* e) {
  // Accepting lets Qt close the widget; the Window itself is destroyed later, by the queued call
  // on_close_requested makes.
  if (owner_->on_close_requested()) e->accept();
  else e->ignore();
}

void FrameWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  owner_->on_resized();
}

void FrameWidget::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  owner_->on_moved();
}

Window::Window(App& app, const WindowSpec& spec) : QObject(&app), app_(app), label_(spec.label) {
  // A window with an owner becomes a Tool window parented to the owner's widget; skip_taskbar
  // makes an unowned window a Tool as well.
  Qt::WindowFlags flags = spec.owner ? Qt::Tool : Qt::Window;
  if (!spec.decorations) flags |= Qt::FramelessWindowHint;
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (spec.unmanaged) flags |= Qt::BypassWindowManagerHint;
  if (spec.skip_taskbar && !spec.owner) flags |= Qt::Tool;
  frameless_ = !spec.decorations;
  resizable_ = spec.resizable;
  widget_ = new FrameWidget(this, spec.owner ? spec.owner->widget() : nullptr, flags);
  widget_->setObjectName(spec.label);
  widget_->setWindowTitle(spec.title);
  if (spec.transparent) {
    widget_->setAttribute(Qt::WA_TranslucentBackground);
    widget_->setAttribute(Qt::WA_NoSystemBackground);
  }
  if (!spec.focused) widget_->setAttribute(Qt::WA_ShowWithoutActivating);
  // Logical sizes are rounded to whole pixels for the widget.
  widget_->resize(qRound(spec.inner_size.width()), qRound(spec.inner_size.height()));
  if (spec.min_inner_size) widget_->setMinimumSize(qRound(spec.min_inner_size->width()), qRound(spec.min_inner_size->height()));
  if (spec.centered) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      // Centres the size just set within the primary screen's available area; with no primary
      // screen the position is left as it is.
      widget_->move(area.center() - QPoint(widget_->width() / 2, widget_->height() / 2));
    }
  }
  if (spec.owner) spec.owner->add_owned(this);
  if (spec.dark_theme) set_theme(*spec.dark_theme);
  // Recorded so on_scale_changed reports only a real change of ratio.
  last_scale_ = widget_->devicePixelRatioF();
}

Window::~Window() {
  // Live child views are deleted before the widget; QPointer turns views already deleted into
  // nulls, which are skipped.
  for (auto& c : children_)
    if (c) delete c.data();
  delete widget_;
}

QSizeF Window::inner_size() const { return QSizeF(widget_->size()); }
double Window::scale_factor() const { return widget_->devicePixelRatioF(); }

void Window::show() {
  widget_->show();
}

void Window::hide() { widget_->hide(); }
bool Window::is_visible() const { return widget_->isVisible(); }

void Window::unminimize() {
  if (widget_->isMinimized()) widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
}

void Window::minimize() { widget_->showMinimized(); }

void Window::set_focus() {
  widget_->raise();
  widget_->activateWindow();
  if (QWindow* w = widget_->windowHandle()) w->requestActivate();
}

void Window::toggle_maximize() {
  if (widget_->isMaximized()) widget_->showNormal();
  else widget_->showMaximized();
}

void Window::set_title(const QString& title) { widget_->setWindowTitle(title); }

void Window::set_fullscreen(bool on) {
  // Only the full-screen bit changes, so a maximised state kept alongside it returns when full
  // screen ends.
  Qt::WindowStates state = widget_->windowState();
  widget_->setWindowState(on ? (state | Qt::WindowFullScreen) : (state & ~Qt::WindowFullScreen));
  if (widget_->isVisible()) widget_->show();
}

bool Window::is_fullscreen() const { return widget_->windowState().testFlag(Qt::WindowFullScreen); }

void Window::set_page_fullscreen(bool on) {
  // Example: a window not in full screen gets on, so before is false and it goes full screen; off
  // then sets full screen to false. A window already in full screen keeps it after off. A second
  // on does not overwrite the saved state.
  if (on && !page_fullscreen_) fullscreen_before_page_ = is_fullscreen();
  if (!on && !page_fullscreen_) return;  // nothing lent: the window's own state stays
  page_fullscreen_ = on;
  set_fullscreen(on || fullscreen_before_page_);
}

std::optional<bool> Window::kept_fullscreen() const {
  // While a page holds full screen, the state to save is the window's own from before.
  if (page_fullscreen_) return fullscreen_before_page_;
  return std::nullopt;
}

void Window::set_theme(bool dark) {
  background_ = dark ? QColor(0x1b, 0x1b, 0x1f) : QColor(Qt::white);
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::Window, background_);
  widget_->setPalette(palette);
  // Auto-fill makes the widget paint the palette's Window colour behind its children.
  widget_->setAutoFillBackground(true);
  // Behind every page too: a view shown before its page has drawn (an app
  // switched to) shows the theme's colour, never a white frame in the dark.
  for (auto& c : children_)
    if (c) c->set_background(background_);
  on_native_window();
}

void Window::on_native_window() {
  // Until the window first paints, X shows what its window's background says:
  // with none, whatever was on screen there (black on a bare display, another
  // program's picture). The theme's colour is shown instead, from the map on.
  if (!background_.isValid() || widget_->testAttribute(Qt::WA_TranslucentBackground)) return;
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  const WId id = widget_->internalWinId();
  // Without an X11 connection or a native window yet, nothing happens; WinIdChange calls this
  // again once a window exists.
  if (!c || !id) return;
  // The X pixel is the colour's RGB with alpha forced opaque; the flush sends it at once rather
  // than with later requests.
  const uint32_t pixel = 0xff000000u | background_.rgb();
  xcb_change_window_attributes(c, static_cast<xcb_window_t>(id), XCB_CW_BACK_PIXEL, &pixel);
  xcb_flush(c);
}

void Window::set_ignore_cursor_events(bool ignore) {
  widget_->setAttribute(Qt::WA_TransparentForMouseEvents, ignore);
  // On the native window, not the widget: changing a widget's flags re-creates and hides it.
  // A window never shown has none and takes no input; making one early, before its web
  // view draws, would leave the program's other windows showing stale frames with OpenGL.
  if (QWindow* w = widget_->windowHandle()) w->setFlag(Qt::WindowTransparentForInput, ignore);
}

void Window::start_dragging() {
  if (QWindow* w = widget_->windowHandle()) w->startSystemMove();
}

void Window::close() { widget_->close(); }

void Window::destroy() {
  // Guards against re-entry: owned windows are destroyed recursively, and while this flag is set
  // on_close_requested closes without asking the hook.
  if (destroying_) return;
  destroying_ = true;
  for (auto& w : owned_)
    if (w) w->destroy();
  app_.window_closed(this);
}


WebView* Window::add_child(const WebViewSpec& spec, QString* error) {
  // Labels are unique across the whole app, not just this window; error may be null.
  if (app_.get_webview(spec.label)) {
    if (error) *error = QStringLiteral("a webview with label `%1` already exists").arg(spec.label);
    return nullptr;
  }
  auto* view = new WebView(app_, *this, spec);
  // The view gets the theme's colour before it is registered or shown.
  view->set_background(background_);
  children_.push_back(view);
  app_.register_webview(view);
  return view;
}

void Window::remove_child(WebView* view) {
  // Also drops null entries left by views already deleted.
  std::erase_if(children_, [&](const QPointer<WebView>& p) { return !p || p.data() == view; });
}

bool Window::on_close_requested() {
  if (destroying_) return true;
  WindowEvent ev{WindowEventKind::CloseRequested};
  app_.window_event(*this, ev);
  if (ev.close_prevented) return false;
  // The close goes ahead: the window and its owned windows are destroyed.
  QMetaObject::invokeMethod(this, [this] { destroy(); }, Qt::QueuedConnection);
  return true;
}

void Window::on_resized() {
  for (auto& c : children_)
    if (c && c->auto_resize()) c->set_bounds(QRectF(QPointF(0, 0), inner_size()));
  WindowEvent ev{WindowEventKind::Resized};
  app_.window_event(*this, ev);
}

void Window::on_moved() {
  WindowEvent ev{WindowEventKind::Moved};
  app_.window_event(*this, ev);
}

void Window::on_focus(bool gained) {
  WindowEvent ev{gained ? WindowEventKind::Focused : WindowEventKind::Unfocused};
  app_.window_event(*this, ev);
}

void Window::on_scale_changed() {
  double s = widget_->devicePixelRatioF();
  // A move between screens of equal ratio sends no event.
  if (s == last_scale_) return;
  last_scale_ = s;
  WindowEvent ev{WindowEventKind::ScaleFactorChanged};
  app_.window_event(*this, ev);
}

bool compositing_active() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  // With no X11 connection the answer is true, as translucency is assumed to work elsewhere.
  if (!c) return true;
  // The manager of screen n owns the selection _NET_WM_CM_Sn.
  int screen = 0;
  const QString display = qEnvironmentVariable("DISPLAY");
  // The screen number follows the last dot after the colon: ":0.1" gives 1, while ":0" and
  // "host.lan:0" give 0.
  if (int dot = display.lastIndexOf('.'); dot > display.lastIndexOf(':')) screen = display.mid(dot + 1).toInt();
  const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
  // xcb replies are malloc'd and owned by the caller, so they are released with std::free.
  std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr),
      std::free);
  // Without an atom no manager can be found, so compositing counts as off.
  if (!atom) return false;
  std::unique_ptr<xcb_get_selection_owner_reply_t, void (*)(void*)> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr), std::free);
  return owner && owner->owner != XCB_NONE;
}

namespace {

// Edges of a frameless window are a few pixels of its web views: watch the
// pointer there and hand presses to the window system's resize.
class EdgeResizeFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() != QEvent::MouseMove && e->type() != QEvent::MouseButtonPress) return false;
    auto* w = qobject_cast<QWidget*>(obj);
    if (!w) return false;
    // The event's widget may be any child, such as a web view; its top-level window must be a
    // FrameWidget.
    auto* frame = qobject_cast<FrameWidget*>(w->window());
    if (!frame) return false;
    auto* me = static_cast<QMouseEvent*>(e);
    Window* win = nullptr;
    // Windows are matched to the frame by a linear search over every App window.
    for (Window* candidate : App::instance().windows())
      if (candidate->widget() == frame) win = candidate;
    // Leaving a resizable frameless, normal-state window drops any cursor override this filter
    // set.
    if (!win || !win->frameless() || !win->resizable() || frame->isMaximized() || frame->isFullScreen()) {
      reset();
      return false;
    }
    // A 5-pixel band in frame coordinates: with width 800, x = 797 is at least 795, so it is the
    // right edge.
    const int m = 5;
    QPoint p = frame->mapFromGlobal(me->globalPosition().toPoint());
    Qt::Edges edges;
    if (p.x() < m) edges |= Qt::LeftEdge;
    if (p.x() >= frame->width() - m) edges |= Qt::RightEdge;
    if (p.y() < m) edges |= Qt::TopEdge;
    if (p.y() >= frame->height() - m) edges |= Qt::BottomEdge;
    if (!edges) {
      reset();
      return false;
    }
    if (e->type() == QEvent::MouseButtonPress && me->button() == Qt::LeftButton) {
      if (QWindow* h = frame->windowHandle()) {
        reset();
        // A press that starts a system resize is consumed; if the resize cannot start, the page
        // still gets it.
        return h->startSystemResize(edges);
      }
      return false;
    }
    Qt::CursorShape shape = Qt::SizeAllCursor;
    bool h = edges & (Qt::LeftEdge | Qt::RightEdge), v = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (h && !v) shape = Qt::SizeHorCursor;
    else if (v && !h) shape = Qt::SizeVerCursor;
    else if ((edges & Qt::LeftEdge && edges & Qt::TopEdge) || (edges & Qt::RightEdge && edges & Qt::BottomEdge)) shape = Qt::SizeFDiagCursor;
    else shape = Qt::SizeBDiagCursor;
    // One override is pushed and then only changed, so the single restore in reset removes it.
    if (!overriding_) QGuiApplication::setOverrideCursor(shape);
    else QGuiApplication::changeOverrideCursor(shape);
    overriding_ = true;
    // Moves are never consumed: the page under the edge still sees them.
    return false;
  }

 private:
  void reset() {
    if (overriding_) QGuiApplication::restoreOverrideCursor();
    overriding_ = false;
  }
  bool overriding_ = false;
};

}  // namespace

void install_edge_resize_filter() {
  // The static local creates and installs the filter only once, however often this is called; qApp
  // must already exist at the first call.
  static EdgeResizeFilter* filter = [] {
    auto* f = new EdgeResizeFilter(qApp);
    qApp->installEventFilter(f);
    return f;
  }();
  (void)filter;
}

}  // namespace fw
