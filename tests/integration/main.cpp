#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <unistd.h>

#include "harness.h"
#include "src/lib.h"

namespace {
fw::App* g_app = nullptr;
}

fw::App& it::app() { return *g_app; }

// Every run gets its own home, so nothing carries over between tests or
// leaks into the user's folders; web views render offscreen.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QTemporaryDir home(QDir::tempPath() + "/qel-it-XXXXXX");
  for (const char* var : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    QString dir = home.path() + "/" + var;
    QDir().mkpath(dir);
    qputenv(var, dir.toUtf8());
  }
  QFile::setPermissions(home.path() + "/XDG_RUNTIME_DIR", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A recording stand-in for the system opener, found first on the PATH.
  const QString bin = home.path() + "/bin";
  QDir().mkpath(bin);
  const QString opener_log = home.path() + "/opened.txt";
  {
    QFile opener(bin + "/xdg-open");
    opener.open(QIODevice::WriteOnly);
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$QEL_IT_OPENER_LOG\"\n");
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  qputenv("QEL_IT_OPENER_LOG", opener_log.toUtf8());
  qputenv("PATH", (bin + ":" + qEnvironmentVariable("PATH")).toUtf8());
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

  g_app = qel::build_app(argc, argv);
  if (auto err = qel::setup(*g_app)) {
    fprintf(stderr, "setup failed: %s\n", err->c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  // _Exit skips every destructor: remove the run's folders by hand.
  home.remove();
  std::_Exit(rc);  // skip tearing the engine down: faster, and nothing is left to check
}
