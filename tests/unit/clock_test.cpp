/*
 * Tests the clock layer from framework/clock.h. A virtual clock keeps timers that fire only inside
 * advance, in due order, and skips timers whose context object is gone. A process-wide clock can
 * be swapped for a virtual one and restored with set_clock(nullptr). The system clock's timers
 * must run on the context's thread and must never fire before they are due.
 */
#include "framework/clock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <time.h>

#include <QElapsedTimer>

#include <memory>
#include <string>
#include <thread>

namespace {

// The clock starts with now_ms at 1'000'000 and monotonic_ms at 0. Timers due at the same time
// fire in the order they were set, so "a" fires before "b". "n" is due at 15 and runs within the
// same advance. "late" is due at 110, so after advancing to 30 it is the one pending timer left.
TEST(ClockTest, VirtualTimersFireInDueOrderDuringAdvance) {
  fw::VirtualClock clock(1'000'000);
  QObject context;
  std::string fired;
  clock.single_shot(30, &context, [&] { fired += "c"; });
  clock.single_shot(10, &context, [&] { fired += "a"; });
  clock.single_shot(10, nullptr, [&] {
    fired += "b";
    EXPECT_EQ(clock.monotonic_ms(), 10);
    // Set from inside a timer and due within this advance: fires in it too.
    clock.single_shot(5, &context, [&] { fired += "n"; });
    clock.single_shot(100, &context, [&] { fired += "late"; });
  });

  clock.advance(9);
  EXPECT_EQ(fired, "");
  clock.advance(21);
  EXPECT_EQ(fired, "abnc");
  EXPECT_EQ(clock.monotonic_ms(), 30);
  EXPECT_EQ(clock.now_ms(), 1'000'030);
  EXPECT_EQ(clock.pending(), 1u);
}

// Destroying the context before the timer is due must cancel the callback; the lambda would
// otherwise write through a captured reference.
TEST(ClockTest, VirtualTimerOfADestroyedContextNeverFires) {
  fw::VirtualClock clock;
  bool fired = false;
  auto context = std::make_unique<QObject>();
  clock.single_shot(10, context.get(), [&] { fired = true; });
  context.reset();
  clock.advance(100);
  EXPECT_FALSE(fired);
}

TEST(ClockTest, ProcessClockCanBeReplacedAndRestored) {
  fw::VirtualClock clock(42);
  fw::set_clock(&clock);
  EXPECT_EQ(fw::clock().now_ms(), 42);
  fw::set_clock(nullptr);
  // Passing nullptr restores the system clock rather than leaving no clock installed.
  EXPECT_EQ(&fw::clock(), &fw::system_clock());
  EXPECT_GT(fw::clock().now_ms(), 1'600'000'000'000);
}

// The timer is set on a worker thread that has already ended when the timer fires, yet the
// callback must run on the thread that owns context.
TEST(ClockTest, SystemTimerSetFromAnotherThreadRunsOnTheContextsThread) {
  QObject context;
  QThread* ran_on = nullptr;
  std::thread worker([&] { fw::system_clock().single_shot(1, &context, [&] { ran_on = QThread::currentThread(); }); });
  worker.join();
  const QDeadlineTimer deadline(5000);
  while (!ran_on && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(ran_on, context.thread());
}

TEST(ClockTest, SystemTimerNeverFiresEarly) {
  // Started where Qt's coarse rounding would bring a 2.1 s wait forward to
  // the second before it is due (about 50 ms early).
  auto ms_into_second = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_nsec / 1'000'000;
  };
  while (ms_into_second() < 930 || ms_into_second() > 960) QThread::msleep(1);
  QObject context;
  QElapsedTimer since;
  since.start();
  qint64 fired_after = -1;
  fw::system_clock().single_shot(2100, &context, [&] { fired_after = since.elapsed(); });
  const QDeadlineTimer deadline(10000);
  while (fired_after < 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // The elapsed time is measured from just before the timer was set, so any early firing shows up
  // as a value below 2100.
  EXPECT_GE(fired_after, 2100);
}

}  // namespace
