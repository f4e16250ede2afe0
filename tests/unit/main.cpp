#include <gtest/gtest.h>
#include <QCoreApplication>

// Unit tests need an event loop for timers and queued calls, never a display.
int main(int argc, char** argv) {
  // The system's error texts the tests match in one language, whatever the machine's.
  qputenv("LC_ALL", "C.UTF-8");
  qunsetenv("LANGUAGE");
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
