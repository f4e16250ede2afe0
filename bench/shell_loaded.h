#pragma once
// Calls back once the program's "shell" web view exists, or once its page has loaded.

#include <QTimer>
#include <QWebEnginePage>

#include <functional>
#include <string>
#include <vector>

#include "framework/webview.h"

namespace bench {

// The program's arguments plus the engine's host resolver rules; the list
// ends in a null. The strings live as long as the program.
inline std::vector<char*> with_host_rules(int argc, char** argv, const std::string& rules) {
  static std::string flag = "--webEngineArgs";
  static std::vector<std::string> kept;
  kept.push_back("--host-resolver-rules=" + rules);
  std::vector<char*> args(argv, argv + argc);
  args.push_back(flag.data());
  args.push_back(kept.back().data());
  args.push_back(nullptr);
  return args;
}

// Every name but loopback fails to resolve: the UI opens its last app as it
// starts, and a benchmark must not reach the provider's real hosts.
inline constexpr const char* kLoopbackOnly = "MAP * ~NOTFOUND,EXCLUDE localhost,EXCLUDE 127.0.0.1";

inline std::vector<char*> loopback_only(int argc, char** argv) { return with_host_rules(argc, argv, kLoopbackOnly); }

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

// Runs `run` once the shell's page has loaded and settle_ms have let the UI's
// own start-up calls finish; fails when the page does not load or the whole
// run takes longer than timeout_ms.
inline void when_shell_settled(fw::App* app, int settle_ms, int timeout_ms, void (*fail)(const char*),
                               std::function<void(fw::App&, fw::WebView&)> run) {
  QTimer::singleShot(timeout_ms, app, [fail] { fail("timed out"); });
  when_shell_loaded(app, [app, settle_ms, fail, run](fw::WebView& shell, bool ok) {
    if (!ok) fail("the shell page failed to load");
    QTimer::singleShot(settle_ms, app, [app, &shell, run] { run(*app, shell); });
  });
}

}  // namespace bench
