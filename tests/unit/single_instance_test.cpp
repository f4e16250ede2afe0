#include "framework/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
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
#include <cstring>
#include <functional>
#include <optional>

namespace {

struct Received {
  QStringList args;
  QString cwd;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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

  QTemporaryDir runtime_;
  QByteArray old_runtime_;
  bool had_runtime_ = false;
  QString id_;
};

TEST_F(SingleInstanceTest, SecondClaimHandsOverArgumentsAndWorkingDirectory) {
  const QString name = fw::SingleInstance::server_name(id_);
  EXPECT_TRUE(name.startsWith(runtime_.path() + "/")) << name.toStdString();
  EXPECT_TRUE(name.endsWith(QStringLiteral("%1-%2").arg(id_).arg(::getuid()))) << name.toStdString();

  std::optional<Received> first_got;
  bool second_called = false;
  fw::SingleInstance first;
  ASSERT_TRUE(first.claim(id_, [&](QStringList args, QString cwd) { first_got = Received{args, cwd}; }));
  EXPECT_EQ(QFile::permissions(name) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());

  fw::SingleInstance second;
  EXPECT_FALSE(second.claim(id_, [&](QStringList, QString) { second_called = true; }));
  wait_for(first_got);
  ASSERT_TRUE(first_got);
  EXPECT_EQ(first_got->args, QCoreApplication::arguments());
  EXPECT_EQ(first_got->cwd, QDir::currentPath());
  EXPECT_FALSE(second_called);

  // Every later start is delivered, not just the first.
  first_got.reset();
  fw::SingleInstance third;
  EXPECT_FALSE(third.claim(id_, nullptr));
  wait_for(first_got);
  EXPECT_TRUE(first_got);
}

TEST_F(SingleInstanceTest, MalformedMessageIsIgnored) {
  std::optional<Received> got;
  fw::SingleInstance first;
  ASSERT_TRUE(first.claim(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }));
  QLocalSocket socket;
  socket.connectToServer(fw::SingleInstance::server_name(id_));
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
  const QString name = fw::SingleInstance::server_name(id_);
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
      ASSERT_TRUE(first.claim(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }));
      fw::SingleInstance second;
      EXPECT_FALSE(second.claim(id_, nullptr));
      wait_for(got);
      EXPECT_TRUE(got);
    }
    EXPECT_FALSE(QFile::exists(name));  // a clean end removes the socket
  }
}

// Without a usable runtime folder the socket and the lock go to the user's
// private data folder: never to a shared folder where another user could come
// first, and never nowhere.
TEST_F(SingleInstanceTest, FallbackIsThePrivateDataFolderOrNoStart) {
  QTemporaryDir tmp, data_parent;
  const QByteArray old_tmp = qgetenv("TMPDIR");
  qputenv("TMPDIR", QFile::encodeName(tmp.path()));
  const QString data = QDir(data_parent.path()).filePath("data");
  const QString squatted = QDir(tmp.path()).filePath(QStringLiteral("%1-%2").arg(id_).arg(::getuid()));
  const auto no_runtime = [] { qunsetenv("XDG_RUNTIME_DIR"); };
  const auto private_data = [&] {
    QDir().mkpath(data);
    ::chmod(QFile::encodeName(data).constData(), 0700);
  };
  struct Case {
    const char* what;
    std::function<void()> runtime;  // sets XDG_RUNTIME_DIR up
    std::function<void()> prepare;  // prepares the data folder and the temp folder
    bool usable;
  } cases[] = {
      {"no runtime folder", no_runtime, private_data, true},
      {"runtime folder too long for a socket",
       [&] {
         const QString deep = runtime_.path() + "/" + QString(120, 'r');
         QDir().mkpath(deep);
         QFile::setPermissions(deep, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
         qputenv("XDG_RUNTIME_DIR", QFile::encodeName(deep));
       },
       private_data, true},
      {"runtime folder open to others",
       [&] {
         QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
       },
       private_data, true},
      {"another user made the old temp folder first", no_runtime,
       [&] {
         private_data();
         QDir().mkpath(squatted);
         ASSERT_EQ(::chown(QFile::encodeName(squatted).constData(), 65534, 65534), 0);
         ::chmod(QFile::encodeName(squatted).constData(), 0777);
       },
       true},
      {"data folder open to others", no_runtime,
       [&] {
         QDir().mkpath(data);
         ::chmod(QFile::encodeName(data).constData(), 0777);
       },
       false},
      {"data folder of another user", no_runtime,
       [&] {
         private_data();
         ASSERT_EQ(::chown(QFile::encodeName(data).constData(), 65534, 65534), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(data).removeRecursively();
    QDir(squatted).removeRecursively();
    c.runtime();
    c.prepare();
    const QString folder = fw::SingleInstance::private_folder(id_, data);
    if (!c.usable) {
      EXPECT_EQ(folder, QString());
      fw::SingleInstance first;
      EXPECT_EQ(first.claim_instance(id_, nullptr, data), fw::SingleInstance::Claim::NoGuard);
      continue;
    }
    EXPECT_EQ(folder, QFileInfo(data).canonicalFilePath());
    std::optional<Received> got;
    fw::SingleInstance first;
    ASSERT_TRUE(first.claim(id_, [&](QStringList args, QString cwd) { got = Received{args, cwd}; }, data));
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("%1-%2.lock").arg(id_).arg(::getuid()))));
    fw::SingleInstance second;
    EXPECT_EQ(second.claim_instance(id_, nullptr, data), fw::SingleInstance::Claim::HandedOver);
    wait_for(got);
    EXPECT_TRUE(got);
  }
  // Without a data folder either, the claim fails rather than runs unguarded.
  qunsetenv("XDG_RUNTIME_DIR");
  fw::SingleInstance alone;
  EXPECT_EQ(alone.claim_instance(id_, nullptr), fw::SingleInstance::Claim::NoGuard);
  if (old_tmp.isNull()) qunsetenv("TMPDIR");
  else qputenv("TMPDIR", old_tmp);
}

// Whatever is planted at the lock path, the claim neither blocks on it nor
// follows it.
TEST_F(SingleInstanceTest, APipeOrLinkAtTheLockPathIsNotUsed) {
  const QString lock_path = fw::SingleInstance::server_name(id_) + ".lock";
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
    const auto claim = first.claim_instance(id_, nullptr);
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
  const QString name = fw::SingleInstance::server_name(id_);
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
    EXPECT_EQ(second.claim_instance(id_, nullptr), fw::SingleInstance::Claim::Unanswered);
    lock.unlock();
    QDir(name).removeRecursively();
  }
  // A first instance that cannot listen still owns the run.
  QDir().mkpath(name);
  fw::SingleInstance first;
  EXPECT_EQ(first.claim_instance(id_, nullptr), fw::SingleInstance::Claim::First);
  fw::SingleInstance second;
  EXPECT_EQ(second.claim_instance(id_, nullptr), fw::SingleInstance::Claim::Unanswered);
  QDir(name).removeRecursively();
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
