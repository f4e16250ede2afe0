#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // An event loop for the process, network and socket waits of the harness.
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
