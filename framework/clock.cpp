#include "framework/clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace fw {

namespace {

class SystemClock final : public Clock {
 public:
  SystemClock() { steady_.start(); }

  qint64 now_ms() override { return QDateTime::currentMSecsSinceEpoch(); }
  qint64 monotonic_ms() override { return steady_.elapsed(); }

  void single_shot(int ms, QObject* context, std::function<void()> fn) override {
    if (!context) context = QCoreApplication::instance();
    if (!context) return;
    ms = std::max(ms, 0);
    // Precise: Qt's default for long waits rounds to whole seconds and can
    // fire up to a second early.
    if (context->thread() == QThread::currentThread()) {
      QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(fn));
      return;
    }
    // A QTimer must be started on a thread with an event loop: start it on
    // the context's own thread. The queued call is dropped if the context
    // dies before it runs.
    QPointer<QObject> guard(context);
    QMetaObject::invokeMethod(
        context,
        [ms, guard, fn = std::move(fn)]() mutable {
          if (guard) QTimer::singleShot(ms, Qt::PreciseTimer, guard.data(), std::move(fn));
        },
        Qt::QueuedConnection);
  }

 private:
  QElapsedTimer steady_;
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& system_clock() {
  static SystemClock instance;
  return instance;
}

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

struct VirtualClock::Timer {
  qint64 due;
  std::uint64_t seq;
  bool has_context;
  QPointer<QObject> context;
  std::function<void()> fn;
};

VirtualClock::VirtualClock(qint64 wall_start_ms) : wall_start_ms_(wall_start_ms) {}

VirtualClock::~VirtualClock() = default;

qint64 VirtualClock::now_ms() {
  std::lock_guard lock(mutex_);
  return wall_start_ms_ + elapsed_ms_;
}

qint64 VirtualClock::monotonic_ms() {
  std::lock_guard lock(mutex_);
  return elapsed_ms_;
}

void VirtualClock::single_shot(int ms, QObject* context, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  timers_.push_back(Timer{elapsed_ms_ + std::max(ms, 0), next_seq_++, context != nullptr,
                          QPointer<QObject>(context), std::move(fn)});
}

void VirtualClock::advance(qint64 ms) {
  std::unique_lock lock(mutex_);
  const qint64 target = elapsed_ms_ + std::max<qint64>(ms, 0);
  for (;;) {
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    if (next == timers_.end() || next->due > target) break;
    Timer timer = std::move(*next);
    timers_.erase(next);
    elapsed_ms_ = std::max(elapsed_ms_, timer.due);
    // Run without the lock: the callback may read the clock or set timers.
    lock.unlock();
    if (!timer.has_context || timer.context) timer.fn();
    lock.lock();
  }
  elapsed_ms_ = target;
}

std::size_t VirtualClock::pending() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace fw
