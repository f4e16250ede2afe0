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
  // other test's, so the cases can run side by side. The server takes a free number itself and names it once
  // it accepts clients. It never resets: a reset as the last client leaves (an X tool's query) refuses the
  // program's connection made at that moment.
  QProcess server;
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
    QByteArray number;
    if (server.waitForStarted(waits::kStepMs))
      e2e::wait_until([&] {
        number += server.readAllStandardOutput();
        return number.contains('\n') || server.state() == QProcess::NotRunning;
      }, waits::kStartMs);
    if (!number.contains('\n')) {
      fprintf(stderr, "Xvfb named no display\n");
      return 1;
    }
    qputenv("DISPLAY", ":" + number.trimmed());
  }
  const int status = RUN_ALL_TESTS();
  server.terminate();
  server.waitForFinished(5000);
  return status;
}
