// Our real start-up path: build the app, run the loop, report when the shell's page has loaded.

#include <QTimer>
#include <QWebEnginePage>

#include "bench/bench_util.h"
#include "framework/webview.h"
#include "src/lib.h"

int main(int argc, char** argv) {
  fw::App* app = qel::build_app(argc, argv);
  // The setup hook creates "shell" on the loop's first turn; look for it on
  // every turn until it is there. Its page cannot finish loading within that turn.
  auto* poll = new QTimer(app);
  poll->setInterval(0);
  QObject::connect(poll, &QTimer::timeout, app, [app, poll] {
    fw::WebView* shell = app->get_webview("shell");
    if (!shell) return;
    poll->stop();
    QObject::connect(shell->page(), &QWebEnginePage::loadFinished, [](bool ok) { bench::report_loaded(ok); });
  });
  poll->start();
  return app->exec();
}
