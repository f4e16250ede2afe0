// The one-instance guard where the data folder is full or read-only, after a
// crash, and where a start truly cannot go on.

#include "harness.h"
#include "screen.h"
#include "small_disk.h"
#include "tests/fixtures/squatter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <functional>

#include <unistd.h>

namespace e2e {
namespace {

class InstanceGuard : public ProgramTest {};

// The guard needs no room and no writes, and a crashed instance holds nothing:
// the program starts on a data folder full to the last byte, full after a
// kill -9, or read-only, and a second start still finds the first.
TEST_F(InstanceGuard, AFullOrReadOnlyDataFolderStillStartsAndIsFoundAgain) {
  struct Case {
    const char* what;
    // Brings the disk to the case's state before the start under test.
    std::function<::testing::AssertionResult(const Home&, SmallDisk&)> prepare;
  } cases[] = {
      {"full to the last byte", [](const Home&, SmallDisk& disk) { return ::testing::AssertionResult(disk.fill()); }},
      {"a crashed instance's leftovers, then full",
       [](const Home& home, SmallDisk& disk) {
         Program crashed(home);
         if (!crashed.start()) return ::testing::AssertionFailure() << "no start";
         if (auto shell = crashed.wait_for_shell(); !shell) return shell << crashed.diagnostics();
         crashed.kill_now();
         return ::testing::AssertionResult(disk.fill());
       }},
      {"read-only",
       [](const Home& home, SmallDisk& disk) {
         if (!home.write("settings.json", R"({"keepRunning": true})"))
           return ::testing::AssertionFailure() << "no settings";
         return ::testing::AssertionResult(disk.set_read_only(true)) << std::strerror(errno);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    [&] {
      Home home;
      SmallDisk disk;
      const ::testing::AssertionResult mounted = disk.mount(home.data_dir(), 8);
      if (!mounted && disk.error() == EPERM) GTEST_SKIP() << "a file system of the test's own needs root: " << mounted.message();
      ASSERT_TRUE(mounted);
      ASSERT_TRUE(c.prepare(home, disk));

      Program first(home);
      ASSERT_TRUE(first.start());
      ASSERT_TRUE(first.wait_for_shell()) << first.diagnostics();
      ASSERT_TRUE(first.request_close().ok);
      ASSERT_TRUE(first.wait_for_visibility("hidden")) << first.diagnostics();

      Program second(home);
      ASSERT_TRUE(second.start());
      EXPECT_EQ(second.wait_for_exit(30000), 0) << second.diagnostics();
      EXPECT_TRUE(first.wait_for_visibility("visible", 20000)) << first.diagnostics();
      EXPECT_TRUE(first.running());
      first.kill_now();
      disk.free();
    }();
  }
}

// For a data folder too deep for a socket path, another local user who binds
// every name a start could derive from the folder, before the person's first
// start, keeps neither start from reaching the other.
TEST_F(InstanceGuard, AnotherUserTakingTheNamesOfADeepDataFolderKeepsNoStartAway) {
  if (::getuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
  Home home;
  QString deep = QDir(home.root()).filePath("data");
  while (QFile::encodeName(deep).size() < 150) deep += "/" + QString(30, 'd');
  const QString folder = deep + "/" + kAppId;
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QString base = QStringLiteral("%1-%2").arg(kAppId).arg(::getuid());
  const QByteArray digest =
      QCryptographicHash::hash(QFile::encodeName(QFileInfo(folder).canonicalFilePath()), QCryptographicHash::Sha256);
  fixtures::Squatter squatter;
  ASSERT_TRUE(squatter.bind(QStringLiteral("/%1-%2").arg(base, QString::fromLatin1(digest.toHex().left(24))).toUtf8(), 65534));

  const auto prepare = [&](Program& p) {
    p.set_env("XDG_RUNTIME_DIR", "");
    p.set_env("XDG_DATA_HOME", deep);
  };
  Program first(home);
  prepare(first);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.wait_for_shell()) << first.diagnostics();
  ASSERT_TRUE(first.request_close().ok);
  ASSERT_TRUE(first.wait_for_visibility("hidden")) << first.diagnostics();

  Program second(home);
  prepare(second);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_for_exit(30000), 0) << second.diagnostics();
  EXPECT_TRUE(first.wait_for_visibility("visible", 20000)) << first.diagnostics();
  EXPECT_TRUE(first.running());
}

// Where a start truly cannot go on (a data folder another user owns: two
// instances could not be kept apart), it says why in a window the person sees,
// as well as on standard error, and ends once the window is closed.
TEST_F(InstanceGuard, AStartThatCannotGoOnSaysWhyInAWindow) {
  if (::getuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  Home home;
  ASSERT_TRUE(QDir().mkpath(home.data_dir()));
  ASSERT_EQ(::chown(QFile::encodeName(home.data_dir()).constData(), 65534, 65534), 0);
  Program p(home);
  ASSERT_TRUE(p.start());
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = window_id(p.pid())).has_value() || !p.running(); }, waits::kStartMs))
      << p.diagnostics();
  ASSERT_TRUE(id) << "no window\n" << p.diagnostics();
  std::string title;
  ASSERT_TRUE(xdotool({"getwindowname", *id}, &title));
  EXPECT_EQ(title, "QEL\n");
  // The window says the same as standard error.
  const std::string why = "QEL cannot make sure it runs only once: it cannot hold a lock in its data folder " +
                          home.data_dir().toStdString();
  EXPECT_TRUE(wait_until([&] { return p.diagnostics().find(why) != std::string::npos; }, waits::kStepMs))
      << p.diagnostics();
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", *id}));
  // The window goes with the program on the press, so the release goes to the display itself: a key left
  // down there would repeat into every later test's window.
  const bool pressed = xdotool({"keydown", "--window", *id, "Return"});
  EXPECT_TRUE(xdotool({"keyup", "Return"}));
  ASSERT_TRUE(pressed);
  EXPECT_EQ(p.wait_for_exit(waits::kStepMs), 1) << p.diagnostics();
}

}  // namespace
}  // namespace e2e
