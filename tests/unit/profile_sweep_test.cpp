// The removal of old content profiles' folders: everything named like one
// goes but what is kept, and a link goes as a link, never emptying what it
// points to. And which profile a start uses when its name file is read, absent,
// unreadable or damaged: only a name that is truly not there is replaced.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "../fixtures/files.h"
#include "framework/profiles.h"

namespace {

TEST(ProfileSweep, RemovesOldFoldersButNeverFollowsALink) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString parent = root.filePath("QtWebEngine");
  const QString outside = root.filePath("outside");
  fixtures::write_file(outside + "/keep.txt", "mine");
  fixtures::write_file(outside + "/deep/keep.txt", "mine too");

  const QString kept = parent + "/content-00000000000000aa";
  fixtures::write_file(kept + "/Cookies", "in use");
  fixtures::write_file(parent + "/content-00000000000000bb/Local Storage/leveldb/1.log", "old");
  // A folder moved aside for removal and left by a crash.
  fixtures::write_file(parent + "/content-00000000000000cc.gone-1/Cookies", "old");
  fixtures::write_file(parent + "/Default/keep.txt", "not a content profile");
  // An old folder holding a link to the outside folder.
  fixtures::write_file(parent + "/content-00000000000000dd/x", "old");
  ASSERT_TRUE(QFile::link(outside, parent + "/content-00000000000000dd/link"));
  // Links planted in the folders' place: to the outside folder, to one of its files, and to nothing.
  ASSERT_TRUE(QFile::link(outside, parent + "/content-00000000000000ee"));
  ASSERT_TRUE(QFile::link(outside + "/keep.txt", parent + "/content-file"));
  ASSERT_TRUE(QFile::link(root.filePath("nothing"), parent + "/content-dangling"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(parent + "/content-fifo").constData(), 0600), 0);

  fw::remove_stale_profile_folders(parent, {kept});

  EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString(),
            "content-00000000000000aa Default");
  EXPECT_EQ(fixtures::read_file(kept + "/Cookies"), "in use");
  EXPECT_EQ(fixtures::read_file(parent + "/Default/keep.txt"), "not a content profile");
  EXPECT_EQ(fixtures::read_file(outside + "/keep.txt").toStdString(), "mine");
  EXPECT_EQ(fixtures::read_file(outside + "/deep/keep.txt").toStdString(), "mine too");
}

TEST(ProfileSweep, AMissingFolderIsNothingToDo) {
  QTemporaryDir root;
  fw::remove_stale_profile_folders(root.filePath("none"), {});
  EXPECT_FALSE(QFileInfo::exists(root.filePath("none")));
}

enum class Read { Ok, Absent, Failed, Damaged };
enum class There { None, One, Link, Two, OldBesideFresh };

constexpr const char* kA = "content-00000000000000aa";      // a folder, used last where there are two
constexpr const char* kB = "content-00000000000000bb";      // the older of two
constexpr const char* kLink = "content-00000000000000cc";   // a link to a folder on another disk
constexpr const char* kFresh = "content-00000000000000ff";  // a name on disk whose folder was never made
constexpr const char* kNew = "new";                         // a fresh name of the start's own

bool is_fifo(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Every read outcome against every set of folders: the name used, what the name file holds afterwards, and whether
// the start may sweep what it does not use. A read that fails (a pipe in the file's place stands for any fault:
// the read fails, a write would show) never changes the file and never lets anything go.
TEST(ProfileChoice, OnlyANameTrulyNotThereIsReplaced) {
  struct Case {
    Read read;
    There there;
    const char* used;     // kNew: a fresh valid name
    const char* written;  // what the file holds after, nullptr: as it was
    bool sure;
  };
  const Case cases[] = {
      {Read::Ok, There::None, kFresh, nullptr, true},
      {Read::Ok, There::One, kA, nullptr, true},
      {Read::Ok, There::Link, kLink, nullptr, true},
      {Read::Ok, There::Two, kB, nullptr, true},
      {Read::Ok, There::OldBesideFresh, kFresh, nullptr, true},
      {Read::Absent, There::None, kNew, kNew, true},
      {Read::Absent, There::One, kA, kA, false},
      {Read::Absent, There::Link, kLink, kLink, false},
      {Read::Absent, There::Two, kA, nullptr, false},
      {Read::Absent, There::OldBesideFresh, kA, kA, false},
      {Read::Failed, There::None, kNew, nullptr, false},
      {Read::Failed, There::One, kA, nullptr, false},
      {Read::Failed, There::Link, kLink, nullptr, false},
      {Read::Failed, There::Two, kA, nullptr, false},
      {Read::Failed, There::OldBesideFresh, kA, nullptr, false},
      {Read::Damaged, There::None, kNew, kNew, true},
      {Read::Damaged, There::One, kA, kA, false},
      {Read::Damaged, There::Link, kLink, kLink, false},
      {Read::Damaged, There::Two, kA, nullptr, false},
      {Read::Damaged, There::OldBesideFresh, kA, kA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "read " << int(c.read) << ", folders " << int(c.there));
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString data = root.filePath("data"), storage = data + "/QtWebEngine", file = data + "/.content-profile";
    QStringList folders;
    QByteArray stored;
    switch (c.there) {
      case There::None: stored = kFresh; break;
      case There::One: folders = {kA}; stored = kA; break;
      case There::Link:
        fixtures::write_file(root.filePath("other-disk/profile/Cookies"), "mine");
        ASSERT_TRUE(QDir().mkpath(storage));
        ASSERT_TRUE(QFile::link(root.filePath("other-disk/profile"), storage + "/" + kLink));
        stored = kLink;
        break;
      case There::Two: {
        folders = {kA, kB};
        stored = kB;
        break;
      }
      case There::OldBesideFresh: folders = {kA}; stored = kFresh; break;
    }
    for (const QString& f : folders) fixtures::write_file(storage + "/" + f + "/Cookies", f.toUtf8());
    if (c.there == There::Two) {
      const utimbuf long_ago{1'600'000'000, 1'600'000'000};
      for (const QString& f : {storage + "/" + kB + "/Cookies", storage + "/" + kB})
        ASSERT_EQ(::utime(QFile::encodeName(f).constData(), &long_ago), 0);
    }
    ASSERT_TRUE(QDir().mkpath(data));
    switch (c.read) {
      case Read::Ok: fixtures::write_file(file, stored + "\n"); break;
      case Read::Absent: break;
      case Read::Failed: ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0); break;
      case Read::Damaged: fixtures::write_file(file, "../victim"); break;
    }
    const QStringList before =
        QDir(storage).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);

    const fw::ContentProfileChoice choice = fw::choose_content_profile(data, storage);

    if (c.used == kNew) {
      EXPECT_TRUE(choice.name.startsWith("content-")) << choice.name.toStdString();
      EXPECT_EQ(choice.name.size(), 24);
      EXPECT_FALSE(before.contains(choice.name));
      EXPECT_NE(choice.name, kFresh);
    } else {
      EXPECT_EQ(choice.name.toStdString(), c.used);
    }
    EXPECT_EQ(choice.sure, c.sure);
    if (c.written) {
      EXPECT_EQ(fixtures::read_file(file), c.written == kNew ? choice.name.toUtf8() : QByteArray(c.written));
    } else {
      switch (c.read) {
        case Read::Ok: EXPECT_EQ(fixtures::read_file(file), stored + "\n"); break;
        case Read::Absent: EXPECT_FALSE(QFileInfo::exists(file)); break;
        case Read::Failed: EXPECT_TRUE(is_fifo(file)) << "written over"; break;
        case Read::Damaged: EXPECT_EQ(fixtures::read_file(file), "../victim"); break;
      }
    }
    // Choosing removes nothing, and a name from the file never reaches outside the folder.
    EXPECT_EQ(QDir(storage).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
              before);
    EXPECT_FALSE(QFileInfo::exists(root.filePath("victim")));
    if (c.there == There::Link) {
      EXPECT_EQ(fixtures::read_file(root.filePath("other-disk/profile/Cookies")), "mine");
    }
  }
}

}  // namespace
