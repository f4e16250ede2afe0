// The one writer of the program's files: writes land in the order they were
// asked for, from any thread, and a writer that cannot have a thread of its
// own still writes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "framework/files.h"
#include "framework/store.h"

namespace {

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A generated mix of queued and waited writes to a few files, asked from two
// threads in turn: each write's outcome comes in the order asked, and each
// file holds the last write asked for it.
TEST(FileWriter, WritesLandInTheOrderAsked) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QStringList files = {dir.filePath("a.json"), dir.filePath("b.json"), dir.filePath("c.json")};
  std::mutex mutex;
  std::vector<int> asked, done;
  std::map<QString, QByteArray> last;
  std::mt19937 random(36);
  constexpr int kWrites = 120;
  // One thread asks at a time, so the order asked is known; which one asks changes.
  std::mutex turn;
  auto ask = [&](int i) {
    std::lock_guard one(turn);
    const QString& path = files[random() % files.size()];
    const QByteArray bytes = QByteArray::number(i);
    {
      std::lock_guard lock(mutex);
      asked.push_back(i);
      last[path] = bytes;
    }
    if (random() % 4 == 0) {
      QString error;
      ASSERT_TRUE(fw::write_private_file(path, bytes, &error)) << error.toStdString();
      std::lock_guard lock(mutex);
      done.push_back(i);
    } else {
      fw::write_private_file_later(path, bytes, [&, i](bool ok, const QString&) {
        EXPECT_TRUE(ok);
        std::lock_guard lock(mutex);
        done.push_back(i);
      });
    }
  };
  std::thread other([&] {
    for (int i = 1; i < kWrites; i += 2) ask(i);
  });
  for (int i = 0; i < kWrites; i += 2) ask(i);
  other.join();
  fw::wait_for_file_writes();
  std::lock_guard lock(mutex);
  EXPECT_EQ(done, asked);
  for (const auto& [path, bytes] : last) EXPECT_EQ(read_all(path), bytes) << path.toStdString();
}

// While `flag` is set, thread starts fail (the fault library's rule).
void set_no_threads(const QString& flag, bool on) {
  if (on) {
    QFile f(flag);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  } else {
    ASSERT_TRUE(QFile::remove(flag));
  }
}

// A state one thread waits for: true once set, false when `ms` passed first.
struct Signal {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void set() { promise.set_value(); }
  bool wait(int ms) const { return future.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
};

// Ends the process when a wait would be for ever: the parent reports it.
void finished_or_exit(const Signal& finished, const char* what) {
  if (finished.wait(10000)) return;
  std::fprintf(stdout, "\nhangs: %s\n", what);
  std::fflush(stdout);
  std::_Exit(3);
}

// Run in a process of its own where threads cannot be started while a flag
// file exists (the parent below): the writes are still done, one at a time in
// the order asked, and nothing waits for ever. One case per run: a process's
// writer keeps the thread it once had.
TEST(FileWriter, ChildWithoutThreads) {
  const QString folder = qEnvironmentVariable("QEL_WRITER_CHILD");
  if (folder.isEmpty()) GTEST_SKIP() << "run by WritesWithoutAThreadOfItsOwn";
  const QString which = qEnvironmentVariable("QEL_WRITER_CASE");
  const QString flag = folder + "/no-threads";
  const QString path = folder + "/store.json";
  fw::Stores stores(folder);
  QString error;

  if (which == "in order") {
    set_no_threads(flag, true);
    std::vector<int> order;
    fw::write_private_file_later(path, "1", [&](bool ok, const QString&) { order.push_back(ok ? 1 : -1); });
    ASSERT_TRUE(fw::write_private_file(path, "2", &error)) << error.toStdString();
    order.push_back(2);
    fw::write_private_file_later(path, "3", [&](bool ok, const QString&) { order.push_back(ok ? 3 : -3); });
    fw::wait_for_file_writes();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(read_all(path), "3");

    // A store's writes report back to the store, which may be saving again
    // meanwhile: nothing waits on itself.
    auto store = stores.open("settings.json");
    ASSERT_TRUE(store);
    store->set("a", 1);
    store->save_later();
    store->set("a", 2);
    store->save_later();
    store->set("a", 3);
    ASSERT_TRUE(store->save(&error)) << error.toStdString();
    fw::wait_for_file_writes();
    EXPECT_NE(read_all(folder + "/settings.json").indexOf("\"a\": 3"), -1) << read_all(folder + "/settings.json").toStdString();
  } else if (which == "an outcome asks for the next") {
    // A write's outcome, run where it was asked, queues the next ones and waits
    // for them: they follow it, and nothing waits on itself.
    auto store = stores.open("settings.json");
    ASSERT_TRUE(store);
    std::vector<int> order;
    Signal go, finished;
    std::thread asker([&] {
      go.wait(10000);
      fw::write_private_file_later(path, "1", [&](bool, const QString&) {
        order.push_back(1);
        fw::write_private_file_later(path, "2", [&](bool, const QString&) { order.push_back(2); });
        store->set("a", 1);
        store->save_later([&](std::optional<QString>) { order.push_back(3); });
        fw::wait_for_file_writes();
      });
      fw::wait_for_file_writes();
      finished.set();
    });
    set_no_threads(flag, true);
    go.set();
    finished_or_exit(finished, "an outcome that asks for a write");
    asker.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(read_all(path), "2");
    EXPECT_NE(read_all(folder + "/settings.json").indexOf("\"a\": 1"), -1);
  } else if (which == "two stores at once") {
    // Two threads save two stores at once: the one that writes both answers
    // the other's store while that one is still asking.
    auto first = stores.open("first.json");
    auto second = stores.open("second.json");
    ASSERT_TRUE(first && second);
    Signal go, writing, asked, first_done, second_done;
    QString first_error = "not saved", second_error = "not saved";
    std::mutex mutex;
    std::vector<std::string> answers;
    auto record = [&](const std::string& answer) {
      std::lock_guard lock(mutex);
      answers.push_back(answer);
    };
    std::thread one([&] {
      go.wait(10000);
      first->set("a", 1);
      first->save_later([&](std::optional<QString>) {
        writing.set();
        asked.wait(2000);  // the other save is queued or waits its turn
        record("first");
      });
      first->set("a", 2);
      first->save(&first_error);
      first_done.set();
    });
    std::thread two([&] {
      writing.wait(10000);
      second->set("b", 1);
      second->save_later([&](std::optional<QString>) { record("second"); });
      asked.set();
      second->set("b", 2);
      second->save(&second_error);
      second_done.set();
    });
    // Both threads are there before the flag; the writer gets none.
    set_no_threads(flag, true);
    go.set();
    finished_or_exit(first_done, "the first store's save");
    finished_or_exit(second_done, "the second store's save");
    one.join();
    two.join();
    EXPECT_EQ(first_error, "");
    EXPECT_EQ(second_error, "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, (std::vector<std::string>{"first", "second"}));
    EXPECT_NE(read_all(folder + "/first.json").indexOf("\"a\": 2"), -1);
    EXPECT_NE(read_all(folder + "/second.json").indexOf("\"b\": 2"), -1);
  } else if (which == "a thread mid-way") {
    // The writer's thread starts while a write asked without one is not over:
    // the later write waits for it, and the answers keep their order.
    Signal go, posted, second_done;
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int i) {
      std::lock_guard lock(mutex);
      order.push_back(i);
    };
    std::thread later([&] {
      go.wait(10000);
      fw::write_private_file_later(path, "2", [&](bool, const QString&) {
        record(2);
        second_done.set();
      });
      posted.set();
    });
    set_no_threads(flag, true);
    fw::write_private_file_later(path, "1", [&](bool, const QString&) {
      set_no_threads(flag, false);
      go.set();
      posted.wait(10000);
      second_done.wait(500);  // it must not come: this write is not over yet
      record(1);
    });
    later.join();
    // Nothing is asked meanwhile: the end of the write done here alone must
    // set the thread going.
    finished_or_exit(second_done, "the later write, once the one done where it was asked is over");
    fw::wait_for_file_writes();
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(read_all(path), "2");
  } else if (which == "an auto-save") {
    // The store's own timer saves: the write is done and answers the page,
    // and the store never waits on its own lock.
    fw::VirtualClock clock;
    fw::set_clock(&clock);
    auto store = stores.open("auto.json", nlohmann::json::object(), 100);
    ASSERT_TRUE(store);
    std::vector<std::optional<std::string>> answers;
    Signal go, finished;
    std::thread timer([&] {
      go.wait(10000);
      store->set_from_page("a", 1, [&](std::optional<std::string> problem) { answers.push_back(problem); });
      clock.advance(100);
      finished.set();
    });
    set_no_threads(flag, true);
    go.set();
    finished_or_exit(finished, "an auto-save");
    timer.join();
    fw::set_clock(nullptr);
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_NE(read_all(folder + "/auto.json").indexOf("\"a\": 1"), -1) << read_all(folder + "/auto.json").toStdString();
  } else if (which == "a save asked again from a save's outcome") {
    // Auto-saves come while the store's write waits behind a write done
    // elsewhere: the second is asked from the first one's outcome, under the
    // store's lock, and both are done and answered in order.
    fw::VirtualClock clock;
    fw::set_clock(&clock);
    auto store = stores.open("auto.json", nlohmann::json::object(), 100);
    ASSERT_TRUE(store);
    std::mutex mutex;
    std::vector<std::string> answers;
    auto answer = [&](const std::string& name) {
      return [&, name](std::optional<std::string> problem) {
        std::lock_guard lock(mutex);
        answers.push_back(name + (problem ? ": " + *problem : ""));
      };
    };
    Signal go, holding, saves_asked, release, finished;
    std::thread writer([&] {
      go.wait(10000);
      fw::write_private_file_later(path, "held", [&](bool, const QString&) {
        holding.set();
        release.wait(10000);
      });
      finished.set();
    });
    std::thread timer([&] {
      holding.wait(10000);
      store->set_from_page("a", 1, answer("first"));
      clock.advance(100);  // queued behind the held write
      store->set_from_page("a", 2, answer("second"));
      clock.advance(100);  // one write of the store is queued: this one waits for its outcome
      saves_asked.set();
    });
    set_no_threads(flag, true);
    go.set();
    finished_or_exit(saves_asked, "the auto-saves while a write is held");
    release.set();
    finished_or_exit(finished, "the write asked from a save's outcome");
    writer.join();
    timer.join();
    fw::set_clock(nullptr);
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, (std::vector<std::string>{"first", "second"}));
    EXPECT_NE(read_all(folder + "/auto.json").indexOf("\"a\": 2"), -1) << read_all(folder + "/auto.json").toStdString();
  } else {
    FAIL() << "no case " << which.toStdString();
  }
}

TEST(FileWriter, WritesWithoutAThreadOfItsOwn) {
  for (const char* which : {"in order", "an outcome asks for the next", "two stores at once", "a thread mid-way",
                            "an auto-save", "a save asked again from a save's outcome"}) {
    SCOPED_TRACE(which);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", QEL_FAIL_CALLS);
    env.insert("QEL_FAIL_THREADS", dir.filePath("no-threads") + ":" + QString::number(EAGAIN));
    env.insert("QEL_WRITER_CHILD", dir.path());
    env.insert("QEL_WRITER_CASE", which);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=FileWriter.ChildWithoutThreads"});
    ASSERT_TRUE(child.waitForStarted());
    const bool ended = child.waitForFinished(30000);
    const QByteArray output = child.readAll();
    if (!ended) child.kill();
    EXPECT_TRUE(ended) << "the writes wait for ever\n" << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

}  // namespace
