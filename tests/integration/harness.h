#pragma once
// Drives real web views of the real program inside the test process.

#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QVariant>

#include <QPointer>
#include <QStringList>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <set>

#include "framework/app.h"
#include "framework/clock.h"
#include "framework/webview.h"
#include "tests/fixtures/waits.h"

namespace it {

// The program as start-up builds it, with setup already run.
fw::App& app();
// The clock that setup's background loops wait on; it moves only when advanced.
fw::VirtualClock& setup_clock();

bool wait_until(const std::function<bool()>& pred, int timeout_ms = waits::kStepMs);

// Runs a script in the page's main world and returns its value.
QVariant eval(fw::WebView* view, const QString& js);

struct Outcome {
  bool ok = false;
  QString value;  // JSON text of the value, or the rejection's text
};
// Awaits a promise-valued expression in the page.
Outcome await_js(fw::WebView* view, const QString& expr);
// Calls a command from the page through its bridge.
Outcome invoke(fw::WebView* view, const QString& cmd, const QString& args_json = "{}");

// Waits until the page has loaded and its bridge exists; the first page a test run waits for comes with the
// web engine's start.
bool wait_ready(fw::WebView* view, int timeout_ms = waits::kStartMs);

// A child web view of `main` at an arbitrary URL, for pages the program does not serve itself. One the
// program made under that label (the UI opens its last app as it starts) is closed first.
fw::WebView* add_view(const QString& label, const QUrl& url);

// A tiny HTTP server on loopback serving fixed bodies by path.
class HttpServer : public QTcpServer {
 public:
  HttpServer();
  void put(const QString& path, const QByteArray& body, const QByteArray& type = "text/html");
  QUrl url(const QString& path, const QString& host = "127.0.0.1") const;
  // Requests for a held path get no answer until it is released: a slow server.
  void hold(const QString& path) { held_paths_.insert(path); }
  void release(const QString& path);
  int waiting(const QString& path) const;
  // Requests for the path get the headers and the first part of the body at once, the rest only once
  // release_rest() is called: a download under way. Released, the rest goes to those still connected.
  void hold_rest(const QString& path) { held_rest_.insert(path); }
  void release_rest(const QString& path);
  // Connections of the path's held requests the client still keeps open.
  int open_connections(const QString& path) const;

 private:
  void answer(QTcpSocket* s, const QString& path);
  std::map<QString, std::pair<QByteArray, QByteArray>> files_;
  std::set<QString> held_paths_;
  std::multimap<QString, QPointer<QTcpSocket>> waiting_;
  std::set<QString> held_rest_;
  std::multimap<QString, QPointer<QTcpSocket>> sending_;
};

// A host of the maker's domain whose server takes the connection and never answers.
inline constexpr char kSilentHost[] = "silent.velkaro.com";

// The program's log file as it stands.
QString log_text();

// The system opener, recorded: URLs the program hands to it, oldest first.
QStringList opened_urls();

}  // namespace it
