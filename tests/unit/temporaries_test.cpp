// The start's removal of temporaries that saves cut short left: only the
// shape write_private_file makes, only regular files, and a link is never
// followed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>

#include <unistd.h>

#include "../fixtures/files.h"
#include "framework/files.h"

namespace {

TEST(StaleTemporaries, OnlyTheSavesOwnLeftoversGo) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString folder = root.filePath("data");
  // Left by a real save cut short: the temporary write_private_file makes, found beside the file.
  QByteArray made = QFile::encodeName(folder + "/settings.json.tmp-XXXXXX");
  QDir().mkpath(folder);
  const int fd = ::mkstemp(made.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const char* name : {"session.json.tmp-Zz9Zz9", ".content-profile.tmp-000000", ".window-state.json.tmp-x1Y2z3"})
    fixtures::write_file(folder + "/" + name, "partial");
  const QStringList unrelated = {"notes.tmp-12345", "notes.tmp-1234567", "settings.json.tmp-ABCDEF.bak", ".tmp-ABCDEF",
                                 "settings.json.tmp-AB_DEF", "settings.json"};
  for (const QString& name : unrelated) fixtures::write_file(folder + "/" + name, "kept");
  fixtures::write_file(folder + "/sub/inner.json.tmp-ABCDEF", "kept");
  ASSERT_TRUE(QDir().mkpath(folder + "/folder.tmp-ABCDEF"));
  fixtures::write_file(root.filePath("outside.txt"), "outside");
  ASSERT_TRUE(QFile::link(root.filePath("outside.txt"), folder + "/link.tmp-ABCDEF"));

  fw::remove_stale_temporaries(folder);

  QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  QStringList expected = unrelated;
  expected << "sub" << "folder.tmp-ABCDEF" << "link.tmp-ABCDEF";
  expected.sort();
  EXPECT_EQ(left.join(' ').toStdString(), expected.join(' ').toStdString());
  EXPECT_EQ(fixtures::read_file(root.filePath("outside.txt")), "outside");
}

}  // namespace
