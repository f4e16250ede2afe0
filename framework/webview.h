#pragma once
// A web view found by label, a child of one window, with its own page bridge.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>

#include "framework/app.h"
#include "framework/window.h"

#include <QWebEngineView>
class QWebEnginePage;
class QWebChannel;

namespace fw {

class Store;

// The object each page reaches through its own web channel. It knows which
// web view it serves; the page never tells us who it is.
class Bridge : public QObject {
  Q_OBJECT
 public:
  explicit Bridge(WebView* view);

 public slots:
  // argsJson is JSON text; with bytes set it is base64 of a raw byte body.
  // Returns the answer when it was given during the call ("1"/"0" + JSON),
  // else an empty text and the answer follows through reply().
  QString invoke(int callId, const QString& cmd, const QString& argsJson, bool bytes);
  // Sent first by every new document: what earlier documents registered
  // (event listeners, store handles) ends here.
  void begin();

 signals:
  void reply(int callId, bool ok, const QString& json);
  void event(const QString& name, const QString& payloadJson);

 private:
  WebView* view_;
};

class WebView : public QObject {
  Q_OBJECT
 public:
  WebView(App& app, Window& window, const WebViewSpec& spec);
  ~WebView() override;

  const QString& label() const { return label_; }
  QString window_label() const;
  Window* window() const { return window_; }
  QWebEngineView* view() const { return view_; }
  QWebEnginePage* page() const;
  bool auto_resize() const { return auto_resize_; }

  void set_bounds(const QRectF& logical);
  QRectF bounds() const;
  void show();
  void hide();
  bool is_visible() const;
  void set_focus();
  void navigate(const QUrl& url);
  // The URL shown, which may be a navigation that has not committed yet.
  QUrl url() const;
  // The URL of the document the page holds now: it changes only when a new
  // document commits (or the document moves itself within its origin).
  QUrl document_url() const;
  // The document is the engine's page for a load that failed (no connection,
  // an error status): what it shows is not the page its URL names.
  bool document_failed() const;
  // Why the page's last main-frame load that has ended failed, in the engine's
  // words with its error code; none when it did not fail (also when stopped).
  std::optional<QString> load_failure() const { return load_failure_; }
  void eval_script(const QString& js);
  // True while the page waits for its opener to hand it over (same_process_as):
  // until then nothing runs in it.
  bool opening() const { return opening_; }
  void close();
  void raise();
  // What the view shows where its page has drawn nothing yet: a page shown
  // before it has a picture shows this, not the engine's white. A transparent
  // view keeps its transparency.
  void set_background(const QColor& colour);

  // Event delivery: only events the page listens to cross the bridge.
  int listen(const std::string& event, int handler);
  void unlisten(const std::string& event, int handler);
  void deliver(const std::string& event, const std::string& payload_json);

  // Store handles the page opened; they end with its document.
  int add_resource(std::shared_ptr<Store> store);
  std::shared_ptr<Store> resource(int rid) const;
  bool close_resource(int rid);
  std::size_t resource_count() const { return resources_.size(); }
  std::size_t listener_count() const;
  bool has_listener(const std::string& event) const { return listeners_.count(event) > 0; }

 signals:
  // The page has started listening for an event.
  void listening(const QString& event);

 public:

  // Answers one call on the main thread.
  void answer(int call_id, bool ok, const std::string& json);
  // Keeps an answer given while the call is still inside Bridge::invoke.
  bool capture_answer(int call_id, bool ok, const std::string& json);

  App& app() const { return app_; }
  // From the page: a navigation to decide, a new window asked for.
  bool decide_navigation(const NavigationRequest& request);
  void new_window_requested(QWebEngineNewWindowRequest& request);

 private:
  void new_document();
  void open_through(WebView& opener, const QUrl& url);

  App& app_;
  QPointer<Window> window_;
  QString label_;
  QPointer<QWebEngineView> view_;
  QWebChannel* channel_ = nullptr;
  Bridge* bridge_ = nullptr;
  bool auto_resize_ = false;
  bool transparent_ = false;
  NavigationHook on_navigation_;
  NewWindowHook on_new_window_;
  mutable QUrl document_url_;
  QUrl failed_url_;  // the last main-frame load that failed, until one succeeds
  std::optional<QString> load_failure_;
  std::map<std::string, std::set<int>> listeners_;
  std::map<int, std::shared_ptr<Store>> resources_;
  friend class Bridge;
  struct Capture {
    int call_id;
    bool done = false;
    bool ok = false;
    std::string json;
  };
  Capture* capture_ = nullptr;
  int next_rid_ = 1;
  // same_process_as: the views waiting for a window this view's page opens,
  // with its URL; and this view's own wait for its page.
  std::deque<std::pair<QPointer<WebView>, QUrl>> opening_for_;
  bool opening_ = false;

  void show_edit_menu(const QPoint& pos);
};

// The script every page gets at document creation (main frame, main world).
QString page_bridge_script();

// Calls fn once, on the main thread, when the view's page has painted its first
// content (the page's own paint timing), or after timeout_ms if it never does.
void when_first_painted(WebView& view, int timeout_ms, std::function<void()> fn);
// Covers the view's window in its background colour until the page has
// painted its first content and the window shows it (or timeout_ms has
// passed): before that the engine shows a blank frame of its own.
void cover_until_first_painted(WebView& view, int timeout_ms);
// Calls fn once the page has drawn a new frame (two animation frames have
// passed), or after timeout_ms, whichever comes first; never if the view goes.
void when_drawn_again(WebView& view, int timeout_ms, std::function<void()> fn);
// Calls fn once the script expression `ready` answers true in the page (asked
// in a world of its own) and the page has then drawn a frame that reached its
// window; or after timeout_ms; never if the view goes.
void when_drawn_ready(WebView& view, int timeout_ms, const QString& ready, std::function<void()> fn);
// Calls fn with the answer once the script expression `test` (asked in a
// world of its own) answers anything that counts as true; with an invalid
// value after timeout_ms; never if the view goes.
void when_answered(WebView& view, int timeout_ms, const QString& test, std::function<void(const QVariant&)> fn);
// Calls fn once what the view's widget shows passes `shows` (asked of a
// picture of it now and again every frame's time), or after timeout_ms;
// never if the view goes.
void when_shown(WebView& view, int timeout_ms, std::function<bool(const QImage&)> shows, std::function<void()> fn);

}  // namespace fw
