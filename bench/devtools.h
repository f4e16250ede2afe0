#pragma once
// A small DevTools client for the benchmarks and end-to-end tests that drive
// the real program: lists its pages, finds one by URL and evaluates script in
// it (promises awaited).

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QWebSocket>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bench {

inline bool url_matches(const std::string& url, const std::string& page) {
  if (!page.empty() && page.back() == '*') return url.rfind(page.substr(0, page.size() - 1), 0) == 0;
  return url == page;
}

// The DevTools target list of the program on port; none, with the reason in
// *error when asked for, when it cannot be had.
inline std::optional<nlohmann::json> devtools_targets(quint16 port, std::string* error = nullptr) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/json").arg(port)));
  request.setTransferTimeout(5000);
  QNetworkReply* reply = nam.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    if (error) *error = "DevTools list: " + reply->errorString().toStdString();
    return std::nullopt;
  }
  const QByteArray body = reply->readAll();
  nlohmann::json list = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!list.is_array()) {
    if (error) *error = "DevTools list is not a list";
    return std::nullopt;
  }
  return list;
}

// The value of js in the first page whose URL is page (or begins with it, when
// page ends with "*"); none when
// the page is not there, the script threw, or no answer came in time.
inline std::optional<nlohmann::json> devtools_eval(quint16 port, const std::string& prefix, const std::string& js,
                                                    int timeout_ms = 10000) {
  std::optional<nlohmann::json> targets = devtools_targets(port);
  if (!targets) return std::nullopt;
  QString socket_url;
  for (const auto& t : *targets)
    if (url_matches(t.value("url", ""), prefix) && t.contains("webSocketDebuggerUrl")) {
      socket_url = QString::fromStdString(t["webSocketDebuggerUrl"].get<std::string>());
      break;
    }
  if (socket_url.isEmpty()) return std::nullopt;
  const nlohmann::json request = {
      {"id", 1},
      {"method", "Runtime.evaluate"},
      {"params", {{"expression", js}, {"awaitPromise", true}, {"returnByValue", true}}}};
  std::optional<nlohmann::json> out;
  QWebSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  QEventLoop loop;
  QObject::connect(&socket, &QWebSocket::connected, &socket,
                   [&] { socket.sendTextMessage(QString::fromStdString(request.dump())); });
  QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString& text) {
    nlohmann::json m = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!m.is_object() || m.value("id", 0) != 1) return;
    const nlohmann::json r = m.value("result", nlohmann::json::object());
    if (!m.contains("error") && !r.contains("exceptionDetails"))
      out = r.value("result", nlohmann::json::object()).value("value", nlohmann::json());
    loop.quit();
  });
  QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  socket.open(QUrl(socket_url));
  loop.exec();
  socket.close();
  return out;
}

}  // namespace bench
