#include <gtest/gtest.h>
#include <QCoreApplication>

// Unit tests need an event loop for timers and queued calls, never a display.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
