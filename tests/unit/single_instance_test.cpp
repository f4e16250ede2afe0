#include "framework/single_instance.h"

#include <gtest/gtest.h>

#include "tests/fixtures/squatter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTemporaryDir>
#include <QUuid>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <vector>

namespace {

// Whether a start has connected to the instance listening in `folder`, read
// or not. The kernel lists a listener under the path it was bound at (a name
// of its own in that folder, moved into place since), and each connection
// made to it under that same path, in another state.
bool connected_in(const QString& folder) {
  QFile table("/proc/net/unix");
  if (!table.open(QIODevice::ReadOnly)) return false;
  std::vector<QList<QByteArray>> rows;
  for (const QByteArray& line : table.readAll().split('\n')) {
    QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() >= 8) rows.push_back(std::move(f));
  }
  const QByteArray prefix = QFile::encodeName(folder) + '/';
  for (const auto& listener : rows) {
    if (listener[3] != "00010000" || !listener[7].startsWith(prefix)) continue;
    for (const auto& f : rows)
      if (f[7] == listener[7] && f[3] != "00010000") return true;
  }
  return false;
}

struct Received {
  QStringList args;
  QString cwd;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    ASSERT_TRUE(data_.isValid());
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(data_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    old_runtime_ = qgetenv("XDG_RUNTIME_DIR");
    had_runtime_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    id_ = "fwtest-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
  }
  void TearDown() override {
    if (had_runtime_)
      qputenv("XDG_RUNTIME_DIR", old_runtime_);
    else
      qunsetenv("XDG_RUNTIME_DIR");
  }

  static void wait_for(const std::optional<Received>& got) {
    const QDeadlineTimer deadline(5000);
    while (!got && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  // A later start's claim, as its own process makes it: on a thread of its
  // own, while this thread answers as the running instance (it answers only
  // once it has taken the start).
  fw::SingleInstance::Claim later_start(const QString& folder, fw::SingleInstance::Callback on_second = nullptr) {
    auto claim = std::async(std::launch::async, [&] {
      fw::SingleInstance later;
      return later.claim_instance(id_, on_second, folder);
    });
    while (claim.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return claim.get();
  }

  QString data() const { return data_.path(); }
  fw::SingleInstance::Address where() const { return fw::SingleInstance::address(id_, data()); }

  QTemporaryDir runtime_, data_;
  QByteArray old_runtime_;
  bool had_runtime_ = false;
  QString id_;
};

TEST_F(SingleInstanceTest, SecondClaimHandsOverArgumentsAndWorkingDirectory) {
  const QString name = where().socket;
  EXPECT_EQ(name, QDir(data()).filePath(QStringLiteral("%1-%2").arg(id_).arg(::getuid())));
  EXPECT_EQ(where().lock, name + ".lock");

  std::optional<Received> first_got;
  bool second_called = false;
  fw::SingleInstance first;
  ASSERT_TRUE(first.claim(id_, [&](QStringList args, QString cwd) { first_got = Received{args, cwd}; }, data()));
  EXPECT_EQ(QFile::permissions(name) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());

  EXPECT_EQ(later_start(data(), [&](QStringList, QString) { second_called = true; }),
            fw::SingleInstance::Claim::HandedOver);
  wait_for(first_got);
  ASSERT_TRUE(first_got);
  EXPECT_EQ(first_got->args, QCoreApplication::arguments());
  EXPECT_EQ(first_got->cwd, QDir::currentPath());
  EXPECT_FALSE(second_called);

  // Every later start is delivered, not just the first.
  first_got.reset();
  EXPECT_EQ(later_start(data()), fw::SingleInstance::Claim::HandedOver);
  wait_for(first_got);
  EXPECT_TRUE(first_got);
}

TEST_F(SingleInstanceTest, MalformedMessageIsIgnored) {
  std::optional<Received> got;
  fw::SingleInstance first;
  ASSERT_TRUE(first.claim(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }, data()));
  QLocalSocket socket;
  socket.connectToServer(where().socket);
  ASSERT_TRUE(socket.waitForConnected(1000));
  socket.write("not json\n");
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  const QDeadlineTimer deadline(300);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(got);
}

// A crash leaves the socket file behind with nobody listening on it.
TEST_F(SingleInstanceTest, StaleSocketDoesNotBlockTheClaim) {
  const QString name = where().socket;
  const QByteArray path = QFile::encodeName(name);
  for (const char* kind : {"bound socket", "plain file"}) {
    SCOPED_TRACE(kind);
    if (std::strcmp(kind, "bound socket") == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.constData(), path.size());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    } else {
      QFile f(name);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::exists(name));

    std::optional<Received> got;
    {
      fw::SingleInstance first;
      ASSERT_TRUE(first.claim(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }, data()));
      EXPECT_EQ(later_start(data()), fw::SingleInstance::Claim::HandedOver);
      wait_for(got);
      EXPECT_TRUE(got);
    }
    EXPECT_FALSE(QFile::exists(name));  // a clean end removes the socket
  }
}

// The guard is kept beside the data, whatever the environment of each start:
// two starts on one data folder meet, with or without a runtime folder, and
// however that folder is set up.
TEST_F(SingleInstanceTest, StartsInDifferentEnvironmentsMeetAtTheDataFolder) {
  const QString deep = runtime_.path() + "/" + QString(120, 'r');
  const QString read_only = runtime_.path() + "/ro";
  QDir().mkpath(deep);
  QDir().mkpath(read_only);
  QFile::setPermissions(deep, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile::setPermissions(read_only, QFile::ReadOwner | QFile::ExeOwner);
  const auto runtime = [](const QString& path) {
    return [path] {
      if (path.isNull()) qunsetenv("XDG_RUNTIME_DIR");
      else qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
    };
  };
  struct Case {
    const char* what;
    std::function<void()> first_env, second_env;
  } cases[] = {
      {"a desktop start, then one without a runtime folder", runtime(runtime_.path()), runtime({})},
      {"a start without a runtime folder, then a desktop one", runtime({}), runtime(runtime_.path())},
      {"a read-only runtime folder", runtime(read_only), runtime(read_only)},
      {"a runtime folder too long for a socket", runtime(deep), runtime(runtime_.path())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Received> got;
    c.first_env();
    fw::SingleInstance first;
    ASSERT_EQ(first.claim_instance(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }, data()),
              fw::SingleInstance::Claim::First);
    EXPECT_TRUE(QFileInfo::exists(where().lock));
    c.second_env();
    EXPECT_EQ(later_start(data()), fw::SingleInstance::Claim::HandedOver);
    wait_for(got);
    EXPECT_TRUE(got);
  }
  // Nothing of the guard is left in the runtime folder.
  EXPECT_EQ(QDir(runtime_.path()).entryList(QDir::Files | QDir::System | QDir::Hidden), QStringList());
}

// A data folder too deep for a socket path still gets a hand-over: its
// socket is in the folder all the same, reached through the folder.
TEST_F(SingleInstanceTest, ADeepDataFolderStillHandsOver) {
  QString deep = data();
  while (QFile::encodeName(deep).size() < 200) deep += "/" + QString(40, 'd');
  ASSERT_TRUE(QDir().mkpath(deep));
  QFile::setPermissions(deep, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const auto deep_where = fw::SingleInstance::address(id_, deep);
  EXPECT_EQ(deep_where.socket, QDir(deep).filePath(QStringLiteral("%1-%2").arg(id_).arg(::getuid())));
  EXPECT_EQ(deep_where.lock, deep_where.socket + ".lock");

  std::optional<Received> got;
  {
    fw::SingleInstance first;
    ASSERT_TRUE(first.claim(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }, deep));
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(deep_where.socket).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Nor does the temp folder of the second start matter.
    const QByteArray old_tmp = qgetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(runtime_.path()));
    EXPECT_EQ(later_start(deep), fw::SingleInstance::Claim::HandedOver);
    if (old_tmp.isNull()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", old_tmp);
    wait_for(got);
    EXPECT_TRUE(got);
  }
  EXPECT_FALSE(QFileInfo::exists(deep_where.socket));  // a clean end removes the socket
  // Once the first has ended, the next start is first again.
  fw::SingleInstance next;
  EXPECT_EQ(next.claim_instance(id_, nullptr, deep), fw::SingleInstance::Claim::First);
}

// Names in the abstract namespace are listed in /proc/net/unix and any local
// user may bind one first. Another user who binds every such name a start
// could derive from a deep data folder, before the person's first start, keeps
// neither start from meeting the other; and the running instance shows no
// such name to copy.
TEST_F(SingleInstanceTest, AnotherUserBindingTheGuessableNamesFirstKeepsNoStartAway) {
  if (::getuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
  QString deep = data();
  while (QFile::encodeName(deep).size() < 200) deep += "/" + QString(40, 'd');
  ASSERT_TRUE(QDir().mkpath(deep));
  QFile::setPermissions(deep, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString base = QStringLiteral("%1-%2").arg(id_).arg(::getuid());
  const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(QFileInfo(deep).canonicalFilePath()),
                                                     QCryptographicHash::Sha256);
  // The name a start derived from the folder (the user's id, the folder's hash).
  const QByteArray guess = QStringLiteral("/%1-%2").arg(base, QString::fromLatin1(digest.toHex().left(24))).toUtf8();

  fixtures::Squatter squatter;
  ASSERT_TRUE(squatter.bind(guess, 65534)) << "the squatter could not bind";

  std::optional<Received> got;
  {
    fw::SingleInstance first;
    ASSERT_EQ(first.claim_instance(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }, deep),
              fw::SingleInstance::Claim::First);
    EXPECT_EQ(later_start(deep), fw::SingleInstance::Claim::HandedOver);
    wait_for(got);
    EXPECT_TRUE(got);
    // What another user can read of the running instance's address names nothing it could take.
    QFile table("/proc/net/unix");
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    for (const QByteArray& line : table.readAll().split('\n')) {
      if (!line.contains(base.toUtf8()) || line.contains(guess)) continue;  // the squatter's own
      EXPECT_FALSE(line.contains(" @")) << line.constData();
    }
  }
  EXPECT_TRUE(squatter.release());
}

// A data folder someone else could reach or made gets no guard, and the
// program does not run unguarded.
TEST_F(SingleInstanceTest, ADataFolderNotOurOwnGivesNoGuard) {
  const QString folder = QDir(data()).filePath("data");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool root_only;
  } cases[] = {
      {"open to others", [&] { ::chmod(QFile::encodeName(folder).constData(), 0777); }, false},
      {"of another user", [&] { ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::getuid() != 0) continue;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    c.prepare();
    EXPECT_EQ(fw::SingleInstance::private_folder(folder), QString());
    fw::SingleInstance first;
    EXPECT_EQ(first.claim_instance(id_, nullptr, folder), fw::SingleInstance::Claim::NoGuard);
  }
  // Without a data folder, the runtime folder alone is no guard either.
  fw::SingleInstance alone;
  EXPECT_EQ(alone.claim_instance(id_, nullptr, QString()), fw::SingleInstance::Claim::NoGuard);
}

// Whatever is planted at the lock path, the claim neither blocks on it nor
// follows it.
TEST_F(SingleInstanceTest, APipeOrLinkAtTheLockPathIsNotUsed) {
  const QString lock_path = where().lock;
  const QString victim = runtime_.filePath("victim");
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(lock_path).constData(), 0600), 0); }},
      {"link", [&] { ASSERT_TRUE(QFile::link(victim, lock_path)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      QFile f(victim);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("precious");
    }
    ::unlink(QFile::encodeName(lock_path).constData());
    c.plant();
    // Should the claim wait on the pipe, a writer lets it go after a while
    // (each time it waits), and the test fails.
    std::atomic<bool> claimed{false}, unblocked{false};
    std::thread rescue([&] {
      const QDeadlineTimer patience(3000);
      while (!claimed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!patience.hasExpired()) continue;
        const int fd = ::open(QFile::encodeName(lock_path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          unblocked = true;
          ::close(fd);
        }
      }
    });
    fw::SingleInstance first;
    const auto claim = first.claim_instance(id_, nullptr, data());
    claimed = true;
    rescue.join();
    EXPECT_FALSE(unblocked) << "the claim waited on the pipe";
    EXPECT_EQ(claim, fw::SingleInstance::Claim::First);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(lock_path).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "precious");
  }
}

// An instance that holds the lock but does not answer keeps a second one from
// starting beside it, whatever sits at the socket path.
TEST_F(SingleInstanceTest, AnUnansweringInstanceIsNotJoinedByASecond) {
  const QString name = where().socket;
  struct Case {
    const char* what;
    std::function<void()> block;
  } cases[] = {
      {"nothing listening", [] {}},
      {"a folder at the socket path", [&] { QDir().mkpath(name); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QLockFile lock(name + ".lock");
    ASSERT_TRUE(lock.tryLock(0));
    c.block();
    fw::SingleInstance second;
    EXPECT_EQ(second.claim_instance(id_, nullptr, data()), fw::SingleInstance::Claim::Unanswered);
    lock.unlock();
    QDir(name).removeRecursively();
  }
  // A first instance that cannot make its socket in the folder still owns the
  // run, and listens on the folder's other name, where a second start finds it.
  QDir().mkpath(name);
  std::optional<Received> got;
  fw::SingleInstance first;
  EXPECT_EQ(first.claim_instance(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }, data()),
            fw::SingleInstance::Claim::First);
  EXPECT_EQ(later_start(data()), fw::SingleInstance::Claim::HandedOver);
  wait_for(got);
  EXPECT_TRUE(got);
  QDir(name).removeRecursively();
}

// The lock on the data folder itself is the guard: where the lock file is of
// no use (gone from under the instance, or a folder in its place), a later
// start still finds the running instance and hands over.
TEST_F(SingleInstanceTest, TheFoldersLockKeepsASecondOutWithoutTheLockFile) {
  const QString lock_path = where().lock;
  struct Case {
    const char* what;
    bool before_start;
    std::function<void()> spoil;
  } cases[] = {
      {"the lock file removed while the instance runs", false, [&] { QFile::remove(lock_path); }},
      {"a folder at the lock path", true, [&] { QDir().mkpath(lock_path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(lock_path).removeRecursively();
    QFile::remove(lock_path);
    if (c.before_start) c.spoil();
    std::optional<Received> got;
    {
      fw::SingleInstance first;
      ASSERT_EQ(first.claim_instance(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }, data()),
                fw::SingleInstance::Claim::First);
      c.spoil();
      EXPECT_EQ(later_start(data()), fw::SingleInstance::Claim::HandedOver);
      wait_for(got);
      EXPECT_TRUE(got);
    }
    QDir(lock_path).removeRecursively();
  }
}

// An instance that has begun to quit takes no start, also one whose message
// it already holds unread: the later start waits until the guard goes and
// then runs itself, at whatever moment of the quit it came.
TEST_F(SingleInstanceTest, AStartDuringAQuitWaitsForTheGuardAndRunsItself) {
  struct Case {
    const char* what;
    bool start_before_stop;
  } cases[] = {
      {"started once the quit began", false},
      {"started just before, taken up only after the quit began", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool called = false;
    auto first = std::make_unique<fw::SingleInstance>();
    ASSERT_EQ(first->claim_instance(id_, [&](QStringList, QString) { called = true; }, data()),
              fw::SingleInstance::Claim::First);
    if (!c.start_before_stop) first->stop_taking();
    auto later = std::async(std::launch::async, [&] {
      fw::SingleInstance s;
      return s.claim_instance(id_, nullptr, data());
    });
    // The later start has connected; the quit has not read it yet.
    const QDeadlineTimer connecting(20000);
    const QString folder = QFileInfo(where().socket).path();
    while (!connected_in(folder) && !connecting.hasExpired())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(connected_in(folder));
    if (c.start_before_stop) first->stop_taking();
    // The quit's own work, with the loop still turning now and then.
    const QDeadlineTimer quit(1500);
    while (!quit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the later start ended while the instance still held the guard";
    first.reset();
    ASSERT_EQ(later.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(later.get(), fw::SingleInstance::Claim::First);
    EXPECT_FALSE(called);
  }
}

// The peer's user id comes from the kernel, not from anything it says.
TEST(PeerUid, IsTheConnectingProcesssUser) {
  const bool root = ::getuid() == 0;
  const uid_t other = root ? 65534 : ::getuid();
  // Straight under /tmp: the other user must be able to reach the socket.
  char folder[] = "/tmp/fwtest-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ::chmod(folder, 0777);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/s", folder);
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(addr.sun_path, 0777);
  ASSERT_EQ(::listen(server, 1), 0);
  // Only system calls after the fork: the child must not touch locks other threads held.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && ::setuid(other) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    char byte = 0;
    [[maybe_unused]] auto n = ::read(fd, &byte, 1);  // until the server lets go
    ::_exit(0);
  }
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(fw::peer_uid(accepted), static_cast<long long>(other));
  ::close(accepted);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fw::peer_uid(-1), -1);
  ::close(server);
  ::unlink(addr.sun_path);
  ::rmdir(folder);
}

}  // namespace
