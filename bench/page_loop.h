#pragma once
// Timed call loops run inside a page: the calls and their timing stay in the
// page, so what is measured is the round trip a page sees.

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <QTimer>
#include <QWebEnginePage>

#include <cstdio>
#include <functional>
#include <vector>

#include "bench/bench_util.h"

namespace bench {

// Starts `warm` untimed calls and then `timed` timed ones in the page; `call`
// is a JS expression of a function returning a promise.
inline QString batch_script(const QString& ready, const QString& call, int warm, int timed) {
  return QStringLiteral(R"((async () => {
  window.__benchResult = null;
  const ready = () => %1;
  while (!ready()) await new Promise((r) => setTimeout(r, 10));
  const call = %2;
  for (let i = 0; i < %3; i++) await call();
  const t = new Array(%4);
  for (let i = 0; i < t.length; i++) {
    const a = performance.now();
    await call();
    t[i] = performance.now() - a;
  }
  window.__benchResult = JSON.stringify(t);
})().catch((e) => { window.__benchResult = JSON.stringify(String(e)); });)")
      .arg(ready, call)
      .arg(warm)
      .arg(timed);
}

// Polls the page until the loop has left its result, then hands over the times in µs.
inline void collect(QWebEnginePage* page, void (*fail)(const char*), std::function<void(std::vector<double>)> done) {
  auto* poll = new QTimer(page);
  poll->setInterval(50);
  QObject::connect(poll, &QTimer::timeout, page, [page, poll, fail, done] {
    page->runJavaScript("window.__benchResult || null", [poll, fail, done](const QVariant& v) {
      if (!poll->isActive() || v.isNull()) return;
      poll->stop();
      poll->deleteLater();
      QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
      if (!doc.isArray()) fail(qPrintable("the page's loop failed: " + v.toString()));
      std::vector<double> us;
      for (const auto& x : doc.array()) us.push_back(x.toDouble() * 1000);
      done(std::move(us));
    });
  });
  poll->start();
}

// One page's side of a comparison: its readiness test, its call and the times so far.
struct Side {
  QWebEnginePage* page;
  QString ready, call;
  std::vector<double> us;
};

// Runs one batch on `side`, keeps its times and goes on with `next`.
inline void run_batch(Side& side, int warm, int timed, void (*fail)(const char*), std::function<void()> next) {
  side.page->runJavaScript(batch_script(side.ready, side.call, warm, timed));
  collect(side.page, fail, [&side, next](std::vector<double> us) {
    side.us.insert(side.us.end(), us.begin(), us.end());
    next();
  });
}

inline void print_row(FILE* out, const char* name, const std::vector<double>& us) {
  std::fprintf(out, "  %-22s mean %7.1f  p50 %7.1f  p99 %7.1f\n", name, mean(us), percentile(us, 50), percentile(us, 99));
}

}  // namespace bench
