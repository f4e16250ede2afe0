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
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Run in a process of its own where no thread can be started (the parent
// below): the writes are still done, in order, and nothing waits for ever.
TEST(FileWriter, ChildWithoutThreads) {
  const QString folder = qEnvironmentVariable("QEL_WRITER_CHILD");
  if (folder.isEmpty()) GTEST_SKIP() << "run by WritesWithoutAThreadOfItsOwn";
  const QString path = folder + "/store.json";
  std::vector<int> order;
  fw::write_private_file_later(path, "1", [&](bool ok, const QString&) { order.push_back(ok ? 1 : -1); });
  QString error;
  ASSERT_TRUE(fw::write_private_file(path, "2", &error)) << error.toStdString();
  order.push_back(2);
  fw::write_private_file_later(path, "3", [&](bool ok, const QString&) { order.push_back(ok ? 3 : -3); });
  fw::wait_for_file_writes();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(read_all(path), "3");

  // A store's writes report back under its own lock, and a change made while
  // one is queued asks for the next: neither may wait on itself.
  fw::Stores stores(folder);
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
}

TEST(FileWriter, WritesWithoutAThreadOfItsOwn) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LD_PRELOAD", QEL_FAIL_CALLS);
  env.insert("QEL_FAIL_THREADS", QString::number(EAGAIN));
  env.insert("QEL_WRITER_CHILD", dir.path());
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=FileWriter.ChildWithoutThreads"});
  ASSERT_TRUE(child.waitForStarted());
  const bool ended = child.waitForFinished(60000);
  const QByteArray output = child.readAll();
  if (!ended) child.kill();
  ASSERT_TRUE(ended) << "the writes wait for ever\n" << output.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  EXPECT_EQ(read_all(dir.filePath("store.json")), "3");
}

}  // namespace
