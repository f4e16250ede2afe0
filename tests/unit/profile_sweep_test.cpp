// The removal of old content profiles' folders: everything named like one
// goes but what is kept, and a link goes as a link, never emptying what it
// points to.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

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

}  // namespace
