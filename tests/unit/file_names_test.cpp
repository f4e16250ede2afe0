// Names that pages and servers suggest for files, made safe, and free names
// beside the files already there.

#include "framework/files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <set>

#include <unistd.h>

namespace {

// Each case pairs a suggested name with the exact result. Only the last path part survives, and
// backslashes count as separators too. Leading dots and spaces are dropped so nothing is hidden,
// control and invisible format characters are removed, outer spaces are trimmed and accented
// letters are kept. A name left with nothing usable, such as "..", "" or "dir/", becomes
// "download".
TEST(SafeFileName, KeepsABareNameThatHidesNothing) {
  struct Case {
    QString suggested;
    QString safe;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../.bash_aliases", "bash_aliases"},
      {"../.config/autostart/x.desktop", "x.desktop"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"   ", "download"},
      {"dir/", "download"},
      {". .hidden", "hidden"},
      {QString("a") + QChar(0) + "b\n\x1b.txt", "ab.txt"},
      {QString("invoice") + QChar(0x202e) + "fdp.exe", "invoicefdp.exe"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.pdf"), QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.pdf")},
  };
  for (const Case& c : cases) EXPECT_EQ(fw::safe_file_name(c.suggested), c.safe) << c.suggested.toStdString();
}

// The limit is 200 UTF-8 bytes, and a short extension is kept whole. So 400 'a' plus ".pdf"
// becomes 196 + 4 bytes, 300 two-byte é become 98 of them (196 bytes) plus ".txt", and 80
// four-byte emoji become 49 (again 196 bytes) plus ".png".
TEST(SafeFileName, LongNamesAreCutInBytesKeepingTheExtension) {
  const QString ascii = fw::safe_file_name(QString(400, 'a') + ".pdf");
  EXPECT_EQ(ascii, QString(196, 'a') + ".pdf");
  // Two-byte characters are never cut in half.
  const QString wide = fw::safe_file_name(QString(300, QChar(0xe9)) + ".txt");
  EXPECT_LE(wide.toUtf8().size(), 200);
  EXPECT_TRUE(wide.endsWith(".txt"));
  EXPECT_EQ(wide, QString(98, QChar(0xe9)) + ".txt");
  // A character outside the basic plane keeps both halves.
  const QString emoji = QString::fromUcs4(U"\U0001F600");
  QString many;
  for (int i = 0; i < 80; ++i) many += emoji;
  const QString cut = fw::safe_file_name(many + ".png");
  EXPECT_EQ(cut, QString(emoji).repeated(49) + ".png");
  // Without a short extension the whole name is cut.
  EXPECT_EQ(fw::safe_file_name(QString(300, 'b')), QString(200, 'b'));
  // An extension 150 characters long is not short, so the name is cut as a whole to exactly 200
  // bytes.
  EXPECT_EQ(fw::safe_file_name(QString(150, 'c') + "." + QString(150, 'd')).toUtf8().size(), 200);
}

// The predicate alone decides what is taken. A taken name gets " (N)" before its extension,
// counting past numbers already taken, and a name without an extension gets it at the end.
TEST(FreeFilePath, NumbersTheNameUntilOneIsFree) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QDir d(dir.path());
  const std::set<QString> taken = {d.filePath("report.pdf"), d.filePath("report (1).pdf")};
  const auto is_taken = [&](const QString& p) { return taken.count(p) > 0; };
  EXPECT_EQ(fw::free_file_path(dir.path(), "notes.txt", is_taken), d.filePath("notes.txt"));
  EXPECT_EQ(fw::free_file_path(dir.path(), "report.pdf", is_taken), d.filePath("report (2).pdf"));
  EXPECT_EQ(fw::free_file_path(dir.path(), "download", [&](const QString& p) { return p == d.filePath("download"); }),
            d.filePath("download (1)"));
  // When every numbered name is taken as well, an empty path comes back instead of one that
  // exists.
  EXPECT_TRUE(fw::free_file_path(dir.path(), "x", [](const QString&) { return true; }).isEmpty());
}

TEST(PathTaken, CountsFilesFoldersAndDanglingLinks) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QDir d(dir.path());
  QFile f(d.filePath("file"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  ASSERT_TRUE(d.mkdir("folder"));
  // A link to a missing target counts as taken, so the check looks at the link itself rather than
  // following it.
  ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(d.filePath("dangling")).constData()), 0);
  EXPECT_TRUE(fw::path_taken(d.filePath("file")));
  EXPECT_TRUE(fw::path_taken(d.filePath("folder")));
  EXPECT_TRUE(fw::path_taken(d.filePath("dangling")));
  EXPECT_FALSE(fw::path_taken(d.filePath("free")));
}

}  // namespace
