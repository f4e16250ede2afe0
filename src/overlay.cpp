#include "src/overlay.h"

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

// Keys typed from the moment the overlay is asked for until its page has the
// view and, for the palette, its field the focus: before that they went to a
// page with no field yet, or to main before the system moved the focus, and
// were lost. They are held here in the order typed and then handed to the
// overlay's window; while the overlay shows, keys still reaching another of
// our windows (the focus on its way) go to it too. Keys the application menu
// takes never get here: its shortcuts are matched first.
//
// The person may give the opening up before it takes them: a press of the
// pointer (or a touch) in another of our windows, or Escape. The keys held
// for it then go nowhere, and what follows goes where the person put the
// focus: keys still reaching the hidden overlay go to main. Escape closes a
// shown overlay here as well, before its page has read it.
class KeyHold : public QObject {
 public:
  explicit KeyHold(QObject* parent) : QObject(parent), limit_(new QTimer(this)), return_limit_(new QTimer(this)) {
    return_limit_->setSingleShot(true);
    connect(return_limit_, &QTimer::timeout, this, &KeyHold::give_back);
    // After the focus events main gets with it: its page must have the focus before the keys come.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* now) {
      if (returning_ && main_ && now == main_->windowHandle()) QTimer::singleShot(0, this, &KeyHold::give_back);
    });
    limit_->setSingleShot(true);
    connect(limit_, &QTimer::timeout, this, [this] {
      // One on its way keeps them until its field takes them, however long its page is busy.
      if (overlay_ && overlay_->isVisible()) return;
      // Nothing showed for them all this while: typed into a page this late they could submit what the
      // person never meant for it.
      drop();
    });
    QCoreApplication::instance()->installEventFilter(this);
  }

  // Holds for that window from now on; keys already held stay first. After `ms` with nothing shown,
  // what is held is dropped. `give_up` ends the opening.
  void hold(QWidget* overlay, QWidget* main, int ms, std::function<void()> give_up) {
    give_back();
    holding_ = true;
    forwarding_ = false;
    overlay_ = overlay;
    main_ = main;
    give_up_ = std::move(give_up);
    limit_->start(ms);
  }

  // What is held goes to the overlay, and so does what reaches another window while it shows.
  void hand_over() {
    forwarding_ = true;
    limit_->stop();
    holding_ = false;
    std::vector<std::unique_ptr<QKeyEvent>> keys = std::exchange(held_, {});
    QWindow* overlay = overlay_ ? overlay_->windowHandle() : nullptr;
    if (!overlay) return;
    for (auto& k : keys) send(overlay, k.get());
  }

  // The overlay went while it had the keyboard. Until the window manager gives main the focus, keys reach
  // main inactive, or no window of ours, and its page drops them: they wait here for main to be active.
  void return_to_main() {
    if (!main_) return;
    returning_ = true;
    return_limit_->start(kReturnWaitMs);
  }

  // The opening ended before the overlay took them: they were the palette's, and go nowhere.
  void drop() {
    limit_->stop();
    holding_ = false;
    forwarding_ = false;
    held_.clear();
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (handing_ || !obj->isWindowType()) return false;
    auto* window = static_cast<QWindow*>(obj);
    QWindow* overlay = overlay_ ? overlay_->windowHandle() : nullptr;
    const QEvent::Type type = e->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::TouchBegin) {
      // What was typed before the press came before it.
      if (e->spontaneous()) give_back();
      // The person pointed somewhere else while the palette was on its way: it is given up.
      if (e->spontaneous() && window != overlay && (holding_ || g_warming)) give_up();
      return false;
    }
    const bool press = type == QEvent::KeyPress;
    if (!press && type != QEvent::KeyRelease) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    const quint32 code = key->nativeScanCode();
    const bool shown = overlay && overlay_->isVisible();
    if (!press) {
      // A key let go goes the way its press went.
      if (held_codes_.remove(code)) {
        if (holding_) {
          held_.emplace_back(key->clone());
          return true;
        }
        if (!forwarding_ || !shown) return true;  // its press was dropped
        if (window == overlay) return false;
        send(overlay, key);
        return true;
      }
      if (returning_ && returned(window)) {
        returned_.emplace_back(key->clone());
        return true;
      }
      const QPointer<QWindow> to = moved_.take(code);
      if (!to) return false;
      if (to != window) send(to, key);
      return to != window;
    }
    if (returning_ && !holding_ && returned(window)) {
      returned_.emplace_back(key->clone());
      return true;
    }
    if (holding_) {
      held_codes_.insert(code);
      if (key->key() == Qt::Key_Escape) give_up();
      else held_.emplace_back(key->clone());
      return true;
    }
    if (shown && key->key() == Qt::Key_Escape && (window == overlay || forwarding_)) {
      // Its page would close it too, but only once it gets to the key: what the person typed after Escape
      // meanwhile went into the closing overlay and was lost. Closed here, those keys go where the focus goes.
      held_codes_.insert(code);
      give_up();
      return true;
    }
    QWindow* to = nullptr;
    if (shown) {
      if (forwarding_ && window != overlay) to = overlay;
    } else if (window == overlay && main_) {
      // The overlay is gone while the system still gives it the keys: they are main's.
      to = main_->windowHandle();
    }
    if (!to) return false;
    moved_.insert(code, to);
    send(to, key);
    return true;
  }

 private:
  static constexpr int kReturnWaitMs = 1000;

  void give_up() {
    drop();
    if (auto end = give_up_) end();
  }

  bool returned(QWindow* window) const {
    return (overlay_ && window == overlay_->windowHandle()) || (main_ && window == main_->windowHandle());
  }

  // To main, in the order typed, once it is active (or the wait is over).
  void give_back() {
    returning_ = false;
    return_limit_->stop();
    QWindow* to = main_ ? main_->windowHandle() : nullptr;
    std::vector<std::unique_ptr<QKeyEvent>> keys = std::exchange(returned_, {});
    if (!to) return;
    for (auto& k : keys) send(to, k.get());
  }

  void send(QWindow* to, QKeyEvent* key) {
    handing_ = true;
    QCoreApplication::sendEvent(to, key);
    handing_ = false;
  }

  QTimer* limit_;
  QTimer* return_limit_;
  bool returning_ = false;
  std::vector<std::unique_ptr<QKeyEvent>> returned_;
  bool holding_ = false;
  bool forwarding_ = false;
  bool handing_ = false;
  std::vector<std::unique_ptr<QKeyEvent>> held_;
  QSet<quint32> held_codes_;                 // keys whose press was held
  QHash<quint32, QPointer<QWindow>> moved_;  // keys whose press went to another window
  QPointer<QWidget> overlay_;
  QPointer<QWidget> main_;
  std::function<void()> give_up_;
};

QPointer<KeyHold> g_key_hold;

KeyHold& key_hold() {
  if (!g_key_hold) g_key_hold = new KeyHold(QCoreApplication::instance());
  return *g_key_hold;
}

// The page takes keys once it shows a view and, for the palette, its field has the focus.
constexpr const char* kTakesKeys =
    "(() => { const d = document.querySelector('.overlay-root.open [role=dialog]'); if (!d) return false;"
    " const f = d.querySelector('input'); return !f || document.activeElement === f; })()";

// A text as a string literal in the page's script.
QString js_text(const std::string& text) { return QString::fromStdString(nlohmann::json(text).dump()); }

// How much the luminance of an image's top rows varies (main's title bar,
// above where the palette and the sheet draw): near 0 for a plain colour.
double top_detail(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  const int rows = std::min(rgb.height(), 40);
  double sum = 0, squares = 0;
  long n = 0;
  for (int y = 0; y < rows; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); x += 2) {
      const double l = qGray(line[x]);
      sum += l;
      squares += l * l;
      ++n;
    }
  }
  if (n == 0) return 0;
  const double mean = sum / double(n);
  return std::sqrt(std::max(squares / double(n) - mean * mean, 0.0));
}

// The luminance of an image's top rows, on a grid of the same shape whatever its width.
std::vector<double> top_rows(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  std::vector<double> out;
  if (rgb.width() <= 0 || rgb.height() <= 0) return out;
  constexpr int kRows = 40, kColumns = 240;
  for (int r = 0; r < kRows; ++r) {
    const int y = std::min(rgb.height() - 1, r);
    const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int c = 0; c < kColumns; ++c) out.push_back(qGray(line[c * rgb.width() / kColumns]));
  }
  return out;
}

// Whether two such grids show the same thing, one maybe dimmed: dimming scales
// and shifts luminance, which leaves their correlation near 1.
bool same_rows(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  const double n = double(a.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i] / n;
    mb += b[i] / n;
  }
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa > 0 && bb > 0 && ab / std::sqrt(aa * bb) > 0.9;
}

struct Picture {
  std::string url;
  double detail = 0;         // of its top rows
  std::vector<double> rows;  // its top rows' luminance
};

// Without a compositor nothing under the overlay shows through it: its page
// draws a picture of main's area as it is on screen under its dimming.
// Uncompressed: taken at every showing, it must cost next to nothing.
std::optional<Picture> picture_of_main(fw::App& app) {
  fw::Window* main = app.get_window("main");
  QWidget* content = main ? main->widget() : nullptr;
  QScreen* screen = content ? content->screen() : nullptr;
  if (!screen) return std::nullopt;
  const QPoint at = content->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
  const QPixmap shot = screen->grabWindow(0, at.x(), at.y(), content->width(), content->height());
  if (shot.isNull()) return std::nullopt;
  const QImage image = shot.toImage();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "BMP")) return std::nullopt;
  app.serve(kBackdropPath, bytes, "image/bmp");
  QUrl url = app.asset_origin();
  url.setPath(kBackdropPath);
  url.setQuery("n=" + QString::number(++g_backdrops));
  return Picture{url.toString().toStdString(), top_detail(image), top_rows(image)};
}

// What the overlay's page showed as it passed its check, held over its view
// as it comes over main: the first frames there may still be older ones of
// the page's, the backdrop with no picture yet. It goes once the view shows
// main's detail again after the move.
class Cover : public QWidget {
 public:
  Cover(QWidget* frame, QImage image) : QWidget(frame), image_(std::move(image)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(frame->rect());
    frame->installEventFilter(this);
    raise();
    show();
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    // Main resized meanwhile: the picture no longer fits, the view shows.
    if (obj == parent() && e->type() == QEvent::Resize && size() != parentWidget()->size()) deleteLater();
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(rect(), image_);
  }

 private:
  QImage image_;
};

QPointer<QWidget> g_cover;

void drop_cover() {
  if (g_cover) g_cover->deleteLater();
  g_cover = nullptr;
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

namespace {

std::optional<std::string> shared_theme_now(fw::App& app) {
  theme::SharedTheme& shared = theme::shared_theme(app);
  std::lock_guard lock(shared.mutex);
  return shared.theme;
}

// Asked of main's page: a switch of theme asked for just before (by the key
// before Ctrl+K, say) reaches the page ahead of this, and the page takes it
// in a task of its own; two tasks later it has. Answers the theme it shows
// then, marked while it is still changing colours.
constexpr const char* kSettleArm =
    "(() => { window.__qelSettled = false; setTimeout(() => { const c = new MessageChannel();"
    " c.port1.onmessage = () => { window.__qelSettled = true; }; c.port2.postMessage(null); }, 0);"
    " const r = document.documentElement; return (r.dataset.theme || '') + (r.classList.contains('theme-anim') ? '~' : ''); })()";
constexpr const char* kSettled =
    "window.__qelSettled === true && !document.documentElement.classList.contains('theme-anim') &&"
    " document.documentElement.dataset.theme";

// Calls fn with the theme in force once main's window shows it settled: the
// picture under the overlay is taken then. The shared theme where main's page
// cannot tell.
void when_main_settled(fw::App& app, std::function<void(std::optional<std::string>)> fn) {
  fw::WebView* shell = app.get_webview("shell");
  if (!shell) return fn(shared_theme_now(app));
  auto before = std::make_shared<QString>();
  shell->page()->runJavaScript(kSettleArm, QWebEngineScript::ApplicationWorld,
                               [before](const QVariant& v) { *before = v.toString(); });
  QPointer<fw::WebView> watched = shell;
  fw::when_answered(*shell, kDrawWaitMs, kSettled, [&app, before, watched, fn](const QVariant& v) {
    const std::string theme = v.toString().toStdString();
    if (theme != "light" && theme != "dark") return fn(shared_theme_now(app));
    if (before->toStdString() == theme || !watched) return fn(theme);
    // It changed since asked, or was changing: main's window shows it once its page has drawn again.
    fw::when_drawn_again(*watched, kDrawWaitMs, [fn, theme] { fn(theme); });
  });
}

// The opening's second half, once main shows the theme in force: the overlay's
// page gets the picture of main and the theme, and the overlay comes over main
// once its page has drawn them.
void draw_opening(fw::App& app, unsigned opening, const std::optional<std::string>& theme) {
  if (!g_warming || opening != g_openings) return;
  fw::Window* w = overlay_window(app);
  fw::WebView* page = app.get_webview("overlay");
  if (!w || !page || !w->is_visible()) return;
  // Without a compositor the transparent page would show black: the page then
  // draws its dimmed backdrop over a picture of main, and where it has none
  // yet over main's own background, opaque.
  const bool composited = fw::compositing_active();
  QColor backdrop = Qt::transparent;
  if (fw::Window* main = app.get_window("main"); main && main->widget() && !composited)
    backdrop = main->widget()->palette().color(QPalette::Window);
  if (page->page()->backgroundColor() != backdrop) page->page()->setBackgroundColor(backdrop);
  const std::optional<Picture> picture = composited ? std::nullopt : picture_of_main(app);
  (void)app.emit_to("overlay", kBackdropEvent, picture ? nlohmann::json(picture->url).dump() : "null");
  // The page reads the theme the main window left in storage, which may not
  // have reached it yet: it gets the one in force.
  if (theme) page->eval_script("document.documentElement.setAttribute('data-theme', " + js_text(*theme) + ")");
  // The picture decoded before it counts as drawn: the backdrop never shows without it.
  QString ready = "(() => { const root = document.querySelector('.overlay-root.open');"
                  " if (!root || !root.firstElementChild) return false;";
  if (theme) ready += " if (document.documentElement.dataset.theme !== " + js_text(*theme) + ") return false;";
  if (picture) {
    const QString url = js_text(picture->url);
    page->page()->runJavaScript("(() => { const i = new Image(); i.src = " + url +
                                    "; const done = () => { window.__qelDecoded = " + url +
                                    "; }; i.decode().then(done, done); })()",
                                QWebEngineScript::ApplicationWorld);
    ready += " if (window.__qelDecoded !== " + url + " || !root.style.getPropertyValue('--overlay-picture').includes(" +
             url + ")) return false;";
  }
  ready += " return true; })()";
  // The page's backdrop loads the picture on its own, apart from the copy
  // decoded above, and nothing in the page tells when it is painted: drawn
  // frames may still show the plain backdrop. What the view shows must have
  // this picture of main in it before it comes over main.
  const double detail = picture ? picture->detail : 0;
  // The page's last picture stays under it while closed: a frame of it, from
  // an opening before, has detail too but is not this one.
  auto rows = std::make_shared<const std::vector<double>>(picture ? picture->rows : std::vector<double>{});
  auto shows_it = [detail, rows](const QImage& now) {
    return top_detail(now) > detail * 0.3 && same_rows(*rows, top_rows(now));
  };
  auto passed = std::make_shared<QImage>();
  auto come_over = [&app, opening, shows_it, passed] {
    if (!g_warming || opening != g_openings) return;
    g_warming = false;
    fw::Window* shown = overlay_window(app);
    if (!shown || !shown->is_visible()) return;
    fw::WebView* drawn = app.get_webview("overlay");
    const bool covered = drawn && !passed->isNull() && shown->widget();
    if (covered) {
      drop_cover();
      auto* cover = new Cover(shown->widget(), *passed);
      g_cover = cover;
      // In the window's picture before it moves, not after the first frame there.
      cover->repaint();
    }
    place_overlay(app);
    shown->set_focus();
    if (!covered) return;
    QPointer<QWidget> cover = g_cover;
    QPointer<fw::WebView> watched = drawn;
    fw::when_drawn_again(*drawn, kDrawWaitMs, [cover, watched, shows_it] {
      if (!cover) return;
      if (!watched) return (void)cover->deleteLater();
      fw::when_shown(*watched, kDrawWaitMs, shows_it, [cover] {
        if (cover) cover->deleteLater();
      });
    });
  };
  fw::when_drawn_ready(*page, kDrawWaitMs, ready, [&app, opening, detail, shows_it, passed, come_over] {
    fw::WebView* drawn = app.get_webview("overlay");
    if (!g_warming || opening != g_openings || !drawn) return;
    if (detail < 4) return come_over();
    fw::when_shown(
        *drawn, kDrawWaitMs,
        [shows_it, passed](const QImage& shown) {
          if (!shows_it(shown)) return false;
          *passed = shown;
          return true;
        },
        come_over);
  });
}

}  // namespace

namespace {

// The keys held for the opening go to its page once its field has the focus,
// however long a busy page takes to get there; an opening ended meanwhile
// leaves them to the hold.
void hand_keys_over_when_taken(fw::App& app, unsigned opening) {
  fw::WebView* page = app.get_webview("overlay");
  if (!page) return;
  fw::when_answered(*page, kDrawWaitMs, kTakesKeys, [&app, opening](const QVariant& taken) {
    fw::Window* shown = overlay_window(app);
    if (opening != g_openings || !shown || !shown->is_visible()) return;
    if (taken.toBool()) key_hold().hand_over();
    else hand_keys_over_when_taken(app, opening);
  });
}

}  // namespace

void show_overlay(fw::App& app, const std::string& view) {
  // Asked for before idle time built it: build it now.
  if (!overlay_window(app)) create_overlay(app);
  fw::Window* w = overlay_window(app);
  fw::WebView* page = app.get_webview("overlay");
  if (!w || !page || !w->widget()) return;
  const bool was_visible = w->is_visible();
  // From the moment it is asked for, what is typed is the palette's.
  if (!was_visible && !g_pending_view) {
    fw::Window* main = app.get_window("main");
    key_hold().hold(w->widget(), main ? main->widget() : nullptr, kDrawWaitMs, [&app] { hide_overlay(app); });
  }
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
  if (was_visible) {
    // Already there, or on its way: the view changes in place, in the theme
    // in force. Qt may give a shown window a fresh native window above it:
    // raise it each time.
    place_overlay(app);
    (void)webviews::emit_text(app, "overlay", kOverlayEvent, view);
    if (const std::optional<std::string> theme = shared_theme_now(app))
      page->eval_script("document.documentElement.setAttribute('data-theme', " + js_text(*theme) + ")");
    w->set_ignore_cursor_events(false);
    if (g_warming) w->widget()->activateWindow();
    else w->set_focus();
    return;
  }

  // Out of sight first, off the screen but for its corner pixel in the
  // screen's, where the engine draws it as it would on it. A window wholly off
  // the screen is never exposed, and one never exposed is never drawn; under
  // main instead, the engine drew it anew once raised. It shows over main
  // once main shows the theme in force and its own page has drawn that.
  place_overlay(app);
  drop_cover();
  g_warming = true;
  const unsigned opening = ++g_openings;
  QWidget* widget = w->widget();
  const QRect desktop = widget->screen() ? widget->screen()->virtualGeometry() : QRect();
  widget->move(desktop.right(), desktop.bottom());
  (void)webviews::emit_text(app, "overlay", kOverlayEvent, view);
  w->set_ignore_cursor_events(false);
  w->show();
  // The keys typed meanwhile are the palette's: it has the focus from the start,
  // and what came before goes to its field once the page has focused it.
  widget->activateWindow();
  hand_keys_over_when_taken(app, opening);
  when_main_settled(app, [&app, opening](const std::optional<std::string>& theme) { draw_opening(app, opening, theme); });
}

void hide_overlay(fw::App& app) {
  g_pending_view.reset();
  g_warming = false;
  drop_cover();
  // Keys held for a palette that never took them were meant for nothing else.
  if (g_key_hold) g_key_hold->drop();
  fw::Window* w = overlay_window(app);
  if (!w) return;
  w->set_ignore_cursor_events(true);
  // Hiding the focused overlay makes it lose the focus at once, which asks to
  // hide it again while it still counts as visible: one hide is enough.
  static bool hiding = false;
  if (hiding || !w->is_visible()) return;
  hiding = true;
  const bool had_keys = w->widget()->isActiveWindow();
  w->hide();
  if (had_keys && g_key_hold) g_key_hold->return_to_main();
  hiding = false;
  (void)webviews::emit_text(app, "overlay", kOverlayEvent, "closed");
  if (fw::Window* main = app.get_window("main")) {
    set_ignore_next_focus();
    main->set_focus();
  }
}

void on_overlay_window_event(fw::Window& window, fw::WindowEvent& event) {
  if (event.kind != fw::WindowEventKind::Unfocused) return;
  // On its way the overlay may lose the focus to main once more: a window
  // manager still carrying out the focus a close gave back to main. It takes
  // the focus again as it comes over main, and the keys meanwhile are held.
  fw::Window* main = window.app().get_window("main");
  if (g_warming && main && QApplication::activeWindow() == main->widget()) return;
  hide_overlay(window.app());
}

}  // namespace qel::overlay
