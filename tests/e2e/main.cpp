#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // An event loop for the process, network and socket waits of the harness.
  QCoreApplication app(argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // A display of this run's own under the one it was given: its windows, focus, keyboard and pixels are no
  // other test's, so the cases can run side by side.
  QProcess server;
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
    const std::optional<QString> display = e2e::start_xvfb(server, "1920x1080x24");
    if (!display) {
      fprintf(stderr, "Xvfb named no display\n");
      return 1;
    }
    qputenv("DISPLAY", display->toLocal8Bit());
  }
  const int status = RUN_ALL_TESTS();
  server.terminate();
  server.waitForFinished(5000);
  return status;
}
