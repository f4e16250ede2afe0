// The program's commands that hand something to the system opener answer
// with how the opener came out, and an app key of no app opens nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "harness.h"
#include "src/webviews.h"

using it::app;
using it::log_text;

namespace {

// An xdg-open first on PATH that fails as xdg-open does when it finds nothing to open with.
class FailingOpener {
 public:
  FailingOpener() : old_path_(qgetenv("PATH")) {
    QFile script(dir_.path() + "/xdg-open");
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\nexit 4\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", dir_.path().toUtf8() + ":" + old_path_);
  }
  ~FailingOpener() { qputenv("PATH", old_path_); }

 private:
  QTemporaryDir dir_;
  QByteArray old_path_;
};

TEST(Opener, CommandsThatOpenSomethingFailWithTheOpenersText) {
  fw::WebView* shell = app().get_webview("shell");
  ASSERT_TRUE(shell && it::wait_ready(shell));
  it::HttpServer server;
  server.put("/page", "<title>page</title><p>page</p>");
  fw::WebView* view = it::add_view("app-belvi", server.url("/page"));
  ASSERT_TRUE(view && it::wait_ready(view));
  auto& state = qel::webviews::shell_state(app());
  {
    std::lock_guard lock(state.mutex);
    state.state.active = "belvi";
  }
  const char* commands[] = {"open_active_in_browser", "show_downloads"};
  for (const char* cmd : commands) {
    SCOPED_TRACE(cmd);
    // With an opener that works, they answer null.
    auto ok = it::invoke(shell, cmd);
    EXPECT_TRUE(ok.ok) << ok.value.toStdString();
    FailingOpener failing;
    auto r = it::invoke(shell, cmd);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "xdg-open failed with exit status 4 (the action failed)");
  }
  view->close();
}

TEST(Opener, AnUnknownAppOpensNothingAndSaysSo) {
  fw::WebView* shell = app().get_webview("shell");
  ASSERT_TRUE(shell && it::wait_ready(shell));
  auto r = it::invoke(shell, "open_app", R"({"key": "zeta"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "webview not found");
  EXPECT_FALSE(log_text().contains("[zeta] opened"));
  EXPECT_EQ(app().get_webview("app-zeta"), nullptr);
}

}  // namespace
