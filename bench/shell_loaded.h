#pragma once
// Calls back once the program's "shell" web view exists, or once its page has loaded.

#include <QTimer>
#include <QWebEnginePage>

#include <functional>

#include "framework/webview.h"

namespace bench {

// The setup hook creates "shell" on the loop's first turn; look for it on
// every turn until it is there.
inline void when_shell_created(fw::App* app, std::function<void(fw::WebView& shell)> done) {
  auto* poll = new QTimer(app);
  poll->setInterval(0);
  QObject::connect(poll, &QTimer::timeout, app, [app, poll, done] {
    fw::WebView* shell = app->get_webview("shell");
    if (!shell) return;
    poll->stop();
    poll->deleteLater();
    done(*shell);
  });
  poll->start();
}

// Its page cannot finish loading within the turn that creates it.
inline void when_shell_loaded(fw::App* app, std::function<void(fw::WebView& shell, bool ok)> done) {
  when_shell_created(app, [app, done](fw::WebView& shell) {
    QObject::connect(shell.page(), &QWebEnginePage::loadFinished, app, [&shell, done](bool ok) { done(shell, ok); });
  });
}

}  // namespace bench
