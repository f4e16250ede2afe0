#pragma once
// Reads a page's own paint timing: the moment of its first contentful paint,
// on the wall clock, as the page recorded it. Both sides of a comparison poll
// the same way, so the polling costs them alike.

#include <QTimer>
#include <QWebEnginePage>

#include <cstdio>
#include <functional>

namespace bench {

// Polls `page` until its first contentful paint is recorded. With a selector, the
// element must already be there at that moment: the paint was of that element's UI.
// done(epoch ms of the paint) or fail(why).
inline void when_first_painted(QWebEnginePage* page, const QString& selector, std::function<void(double)> done,
                               std::function<void(const char*)> fail) {
  const QString script = QStringLiteral(R"((() => {
  if (location.protocol !== 'qel:') return 0;
  const paint = performance.getEntriesByName('first-contentful-paint')[0];
  if (!paint) return 0;
  const sel = %1;
  if (sel && !document.querySelector(sel)) return -1;
  return performance.timeOrigin + paint.startTime;
})())")
                             .arg(selector.isEmpty() ? QStringLiteral("''") : "'" + selector + "'");
  auto* poll = new QTimer(page);
  poll->setInterval(10);
  auto busy = std::make_shared<bool>(false);
  QObject::connect(poll, &QTimer::timeout, page, [page, poll, script, done, fail, busy] {
    if (*busy) return;
    *busy = true;
    page->runJavaScript(script, [poll, done, fail, busy](const QVariant& v) {
      *busy = false;
      if (!poll->isActive()) return;
      double at = v.toDouble();
      if (at == 0) return;
      poll->stop();
      if (at < 0) fail("the first contentful paint came before the title bar was there");
      else done(at);
    });
  });
  poll->start();
}

// Prints the moment for the driver; standard output is the driver's channel.
inline void print_paint(double epoch_ms) {
  std::printf("paint_ms=%.3f\n", epoch_ms);
  std::fflush(stdout);
}

[[noreturn]] inline void die(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Start-up ends with the paint; tearing the engine down is not part of it.
[[noreturn]] inline void leave() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace bench
