// What saves cut short by an earlier end leave in the data folder goes at the
// next start; nothing else does, and a second start never takes what the
// running instance may be writing.

#include "harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>

namespace e2e {
namespace {

class Leftovers : public ProgramTest {};

TEST_F(Leftovers, AStartRemovesItsOwnStaleTemporariesOnly) {
  Home home;
  const QStringList stale = {"settings.json.tmp-AbC123", ".window-state.json.tmp-x1Y2z3", ".content-profile.tmp-000000",
                             "session.json.tmp-Zz9Zz9"};
  const QStringList unrelated = {"notes.tmp-12345", "notes.tmp-1234567", "settings.json.tmp-ABCDEF.bak", ".tmp-ABCDEF",
                                 "settings.json.tmp-AB_DEF"};
  for (const QString& name : stale + unrelated) ASSERT_TRUE(home.write(name, "partial"));
  // Shaped like one but not a file of the program's making.
  ASSERT_TRUE(QDir().mkpath(home.path("folder.tmp-ABCDEF")));
  ASSERT_TRUE(home.write("../outside.txt", "outside"));
  ASSERT_TRUE(QFile::link(home.path("../outside.txt"), home.path("link.tmp-ABCDEF")));

  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  for (const QString& name : stale) EXPECT_FALSE(QFileInfo::exists(home.path(name))) << name.toStdString();
  for (const QString& name : unrelated) EXPECT_EQ(home.read(name).value_or("gone"), "partial") << name.toStdString();
  EXPECT_TRUE(QFileInfo(home.path("folder.tmp-ABCDEF")).isDir());
  EXPECT_TRUE(QFileInfo(home.path("link.tmp-ABCDEF")).isSymLink());
  EXPECT_EQ(home.read("../outside.txt").value_or("gone"), "outside");

  // A second start hands over to the running one: what may be a save of that one under way stays.
  ASSERT_TRUE(home.write("settings.json.tmp-Live01", "being written"));
  Program second(home);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_for_exit(30000), 0) << second.diagnostics();
  EXPECT_EQ(home.read("settings.json.tmp-Live01").value_or("gone"), "being written");

  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait_for_exit(60000), 0) << p.diagnostics();
}

}  // namespace
}  // namespace e2e
