/*
 * Test helpers that drive the program's web views and serve pages over loopback. wait_until pumps
 * the event loop until a predicate holds or time runs out, and the other waits are built on it.
 * eval spins until the page answers a script, await_js polls a window global through eval, and
 * invoke calls the bridge through await_js. HttpServer answers each request by path, or parks its
 * socket in waiting_ (held paths) or sending_ (held rests) until release or release_rest finishes
 * the answer.
 */
#include "harness.h"

#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <nlohmann/json.hpp>

#include "framework/window.h"

namespace it {

// The predicate is checked before the clock, so one that already holds returns true even with a
// zero timeout; otherwise each round processes events for up to 20 ms, then sleeps 2 ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Closed views go here as they would in the running loop (processEvents leaves deferred deletes alone).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

// If the page does not answer within the default wait, the QVariant comes back null.
QVariant eval(fw::WebView* view, const QString& js) {
  QVariant result;
  bool done = false;
  view->page()->runJavaScript(js, QWebEngineScript::MainWorld, [&](const QVariant& v) {
    result = v;
    done = true;
  });
  wait_until([&] { return done; });
  return result;
}

// The expression is chained onto Promise.resolve(), so plain values, promises and throws all end
// up in __itResult, and undefined becomes null so value is always JSON text: "1+1" gives {ok:true,
// value:"2"}. Polling is needed because eval sees only the script's immediate value, not what a
// promise settles to later.
Outcome await_js(fw::WebView* view, const QString& expr) {
  eval(view, "window.__itResult = undefined; Promise.resolve().then(() => (" + expr +
                 ")).then(v => { window.__itResult = {ok: true, value: JSON.stringify(v === undefined ? null : v)}; },"
                 " e => { window.__itResult = {ok: false, value: String(e)}; }); true");
  QVariantMap r;
  wait_until([&] {
    r = eval(view, "window.__itResult || null").toMap();
    return !r.isEmpty();
  });
  return Outcome{r.value("ok").toBool(), r.value("value").toString()};
}

Outcome invoke(fw::WebView* view, const QString& cmd, const QString& args_json) {
  // The command name is written as a JSON string literal, so quotes in it cannot break the script;
  // args_json goes in unchanged.
  return await_js(view, "window.__webview__.invoke(" + QString::fromStdString(nlohmann::json(cmd.toStdString()).dump()) + ", " +
                            args_json + ")");
}

bool wait_ready(fw::WebView* view, int timeout_ms) {
  return wait_until([&] {
    // A page its opener has yet to hand over runs nothing.
    return !view->opening() &&
           eval(view, "document.readyState === 'complete' && typeof window.__webview__ === 'object'").toBool();
  }, timeout_ms);
}

fw::WebView* add_view(const QString& label, const QUrl& url) {
  // The UI opens its last app as it starts; a test's own view of that label takes its place.
  if (fw::WebView* old = app().get_webview(label)) {
    old->close();
    // The old view is deleted now, before a new one takes its label.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  fw::WebViewSpec spec;
  spec.label = label;
  spec.url = url;
  spec.bounds = QRectF(0, 0, 400, 300);
  QString error;
  return app().get_window("main")->add_child(spec, &error);
}

HttpServer::HttpServer() {
  listen(QHostAddress::LocalHost, 0);
  connect(this, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = nextPendingConnection()) {
      connect(s, &QTcpSocket::readyRead, s, [this, s] {
        QByteArray req = s->readAll();
        // A request line "GET /a?b HTTP/1.1" gives "/a?b", then "/a" once the query is cut off.
        QByteArray path = req.split(' ').value(1);
        path = path.split('?').value(0);
        const QString p = QString::fromUtf8(path);
        if (held_paths_.count(p)) {
          waiting_.emplace(p, s);
          return;
        }
        if (held_rest_.count(p)) {
          const QByteArray body = files_[p].first;
          // Content-Length states the whole body, but only its first quarter is written now: a
          // 100-byte body sends 25 bytes here and the other 75 in release_rest.
          s->write("HTTP/1.1 200 OK\r\nContent-Type: " + files_[p].second +
                   "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                   body.left(body.size() / 4));
          sending_.emplace(p, s);
          return;
        }
        answer(s, p);
      });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

void HttpServer::answer(QTcpSocket* s, const QString& path) {
  auto it = files_.find(path);
  // An unknown path gets a 404 whose body is "not found".
  QByteArray status = it == files_.end() ? "404 Not Found" : "200 OK";
  QByteArray body = it == files_.end() ? QByteArray("not found") : it->second.first;
  QByteArray type = it == files_.end() ? QByteArray("text/plain") : it->second.second;
  s->write("HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
  s->disconnectFromHost();
}

void HttpServer::release(const QString& path) {
  held_paths_.erase(path);
  auto [from, to] = waiting_.equal_range(path);
  // Sockets deleted after their client disconnected are null by now and are skipped.
  for (auto it = from; it != to; ++it)
    if (it->second) answer(it->second, path);
  waiting_.erase(path);
}

int HttpServer::waiting(const QString& path) const { return static_cast<int>(waiting_.count(path)); }

void HttpServer::release_rest(const QString& path) {
  held_rest_.erase(path);
  const QByteArray body = files_[path].first;
  auto [from, to] = sending_.equal_range(path);
  for (auto it = from; it != to; ++it)
    if (it->second && it->second->state() == QAbstractSocket::ConnectedState) {
      it->second->write(body.mid(body.size() / 4));
      it->second->disconnectFromHost();
    }
  sending_.erase(path);
}

int HttpServer::open_connections(const QString& path) const {
  int n = 0;
  auto [from, to] = sending_.equal_range(path);
  for (auto it = from; it != to; ++it) n += it->second && it->second->state() == QAbstractSocket::ConnectedState;
  return n;
}

QString log_text() {
  QFile f(app().log_file());
  f.open(QIODevice::ReadOnly);
  return QString::fromUtf8(f.readAll());
}

QStringList opened_urls() {
  QFile f(qEnvironmentVariable("QEL_IT_OPENER_LOG"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  // A log that does not exist yet means nothing was opened, so the list is empty.
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Putting a path again replaces its body and type.
void HttpServer::put(const QString& path, const QByteArray& body, const QByteArray& type) { files_[path] = {body, type}; }

QUrl HttpServer::url(const QString& path, const QString& host) const {
  return QUrl(QString("http://%1:%2%3").arg(host).arg(serverPort()).arg(path));
}

}  // namespace it
