#pragma once
// Calls back once the program's "shell" web view exists, or once its page has loaded.

#include <QTimer>
#include <QWebEnginePage>

#include <functional>
#include <string>
#include <vector>

#include "framework/webview.h"

namespace bench {

// The program's arguments plus an engine rule that resolves loopback only: the
// UI opens its last app as it starts, and a benchmark must not reach the
// provider's real hosts. Keeps argv's strings; the list ends in a null.
inline std::vector<char*> loopback_only(int argc, char** argv) {
  static std::string flag = "--webEngineArgs";
  static std::string rules = "--host-resolver-rules=MAP * ~NOTFOUND,EXCLUDE localhost,EXCLUDE 127.0.0.1";
  std::vector<char*> args(argv, argv + argc);
  args.push_back(flag.data());
  args.push_back(rules.data());
  args.push_back(nullptr);
  return args;
}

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
