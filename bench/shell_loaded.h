#pragma once
// Calls back once the program's "shell" page has finished loading.

#include <QTimer>
#include <QWebEnginePage>

#include <functional>

#include "framework/webview.h"

namespace bench {

// The setup hook creates "shell" on the loop's first turn; look for it on
// every turn until it is there. Its page cannot finish loading within that turn.
inline void when_shell_loaded(fw::App* app, std::function<void(fw::WebView& shell, bool ok)> done) {
  auto* poll = new QTimer(app);
  poll->setInterval(0);
  QObject::connect(poll, &QTimer::timeout, app, [app, poll, done] {
    fw::WebView* shell = app->get_webview("shell");
    if (!shell) return;
    poll->stop();
    QObject::connect(shell->page(), &QWebEnginePage::loadFinished, app, [shell, done](bool ok) { done(*shell, ok); });
  });
  poll->start();
}

}  // namespace bench
