#pragma once
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class QObject;

namespace fw {

// "Now" and timers go through one replaceable clock so timing rules can be
// tested with virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, milliseconds since 1970-01-01 00:00 UTC.
  virtual qint64 now_ms() = 0;
  // A steady clock for measuring intervals; its origin means nothing.
  virtual qint64 monotonic_ms() = 0;
  // Calls `fn` once after `ms` on `context`'s thread; never when `context`
  // is destroyed first. A null context means the application object.
  // May be called from any thread.
  virtual void single_shot(int ms, QObject* context, std::function<void()> fn) = 0;
};

// The real clock: QDateTime / QElapsedTimer / QTimer.
Clock& system_clock();

// The clock in use by the whole process (the system clock unless replaced).
Clock& clock();
// Replaces the process clock; nullptr puts the system clock back. The caller
// keeps ownership and must keep it alive while it is installed.
void set_clock(Clock* c);

// A clock that only moves when told to. Timers fire inside advance(), on the
// calling thread, in the order they fall due (ties in the order they were
// set). Timers set by a firing timer fire in the same advance() when due.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(qint64 wall_start_ms = 1'700'000'000'000);
  ~VirtualClock() override;

  qint64 now_ms() override;
  qint64 monotonic_ms() override;
  void single_shot(int ms, QObject* context, std::function<void()> fn) override;

  void advance(qint64 ms);
  // Timers set and not yet fired (including those whose context died).
  std::size_t pending() const;

 private:
  struct Timer;
  mutable std::mutex mutex_;
  qint64 wall_start_ms_;
  qint64 elapsed_ms_ = 0;
  std::uint64_t next_seq_ = 0;
  std::vector<Timer> timers_;
};

}  // namespace fw
