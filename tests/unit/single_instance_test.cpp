#include "framework/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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

}  // namespace
