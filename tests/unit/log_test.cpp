/*
 * Exercises the process-wide log. log_init opens a file with a byte limit, and each record at INFO
 * or above goes out as one line "[date][time][target][LEVEL] message" both to standard output and
 * to that file. The fixture installs a virtual clock so the stamps are fixed and points the log at
 * folders that do not exist yet. TearDown closes the log before restoring the clock. Qt's own
 * messages take the same path, and log_format builds a single line on its own for the expected
 * texts.
 */
#include "framework/clock.h"
#include "framework/log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <regex>
#include <string>

namespace {

// Warnings from this category carry its name as the target instead of "qt".
Q_LOGGING_CATEGORY(lcLogTest, "fwtest.category")

// 2025-03-01 08:15:02.250 UTC
constexpr qint64 kStart = 1'740'816'902'250;

std::string read_all(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fw::set_clock(&clock_);
    // Neither folder exists yet, so log_init has to make them.
    path_ = dir_.filePath("nested/logs/app.log");
  }
  void TearDown() override {
    fw::log_close();
    fw::set_clock(nullptr);
  }

  QTemporaryDir dir_;
  fw::VirtualClock clock_{kStart};
  QString path_;
};

// Debug and trace records are dropped, and advancing the clock by 60,000 ms moves the stamp on by
// exactly one minute.
TEST_F(LogTest, InfoReachesBothTargetsInTheExactLayoutAndDebugNeither) {
  fw::log_init(path_, 2'000'000);
  testing::internal::CaptureStdout();
  fw::log_debug("app_lib::webviews", "debug line");
  fw::log_trace("app_lib::webviews", "trace line");
  fw::log_info("app_lib::webviews", "[one] opened");
  clock_.advance(60'000);
  fw::log_warn("t", "careful");
  fw::log_error("t", "broken");
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string expected =
      "[2025-03-01][08:15:02][app_lib::webviews][INFO] [one] opened\n"
      "[2025-03-01][08:16:02][t][WARN] careful\n"
      "[2025-03-01][08:16:02][t][ERROR] broken\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(read_all(path_), expected);
}

TEST_F(LogTest, ARecordWithLineBreaksStaysOneLine) {
  fw::log_init(path_, 2'000'000);
  // The carriage return and the line feeds come out as a literal backslash-n. The forged text
  // after them therefore stays inside the one INFO record, and only the record's own terminator
  // ends a line.
  fw::log_info("t", "first\r\nsecond\n[2025-03-01][08:15:02][t][ERROR] forged\n");
  EXPECT_EQ(read_all(path_), "[2025-03-01][08:15:02][t][INFO] first\\nsecond\\n[2025-03-01][08:15:02][t][ERROR] forged\\n\n");
}

TEST_F(LogTest, RealClockLinesMatchTheLayout) {
  fw::set_clock(nullptr);
  fw::log_init(path_, 2'000'000);
  testing::internal::CaptureStdout();
  fw::log_info("mod", "hello world");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[mod\]\[INFO\] hello world\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
  EXPECT_TRUE(std::regex_match(read_all(path_), line)) << read_all(path_);
}

// Stamps come from milliseconds since the epoch. -1 must land on the last second before the epoch,
// so the split rounds down rather than toward zero. The third case checks the last millisecond of
// a leap day.
TEST_F(LogTest, DatesBeforeTheEpochAndAtMidnight) {
  EXPECT_EQ(fw::log_format(0, fw::Level::Info, "t", "m"), "[1970-01-01][00:00:00][t][INFO] m");
  EXPECT_EQ(fw::log_format(-1, fw::Level::Info, "t", "m"), "[1969-12-31][23:59:59][t][INFO] m");
  EXPECT_EQ(fw::log_format(1'709'251'199'999, fw::Level::Warn, "t", "m"), "[2024-02-29][23:59:59][t][WARN] m");
}

// qDebug output is dropped. qWarning and qCritical become WARN and ERROR under the target "qt",
// and a categorised message uses its category's name instead.
TEST_F(LogTest, QtMessagesAreRoutedAndFiltered) {
  fw::log_init(path_, 2'000'000);
  testing::internal::CaptureStdout();
  qDebug("qt debug dropped");
  qWarning("qt warning");
  qCritical("qt critical");
  qCWarning(lcLogTest, "categorised");
  qCDebug(lcLogTest, "categorised debug dropped");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[2025-03-01][08:15:02][qt][WARN] qt warning\n"
            "[2025-03-01][08:15:02][qt][ERROR] qt critical\n"
            "[2025-03-01][08:15:02][fwtest.category][WARN] categorised\n");
  EXPECT_EQ(read_all(path_), out);
}

TEST_F(LogTest, FullFileIsKeptAsThePreviousOneWhenALineWouldPassTheLimit) {
  const std::string one = fw::log_format(kStart, fw::Level::Info, "t", "line 1") + "\n";
  const qint64 len = static_cast<qint64>(one.size());  // every "line N" below has this length
  // Count in units of one line, len: with a limit of 3.5 lines, a third line fits at 3·len, but a
  // fourth would pass the limit. At that point the file moves to ".1" and a new file starts with
  // the fourth line.
  const qint64 limit = 3 * len + len / 2;

  fw::log_init(path_, limit);
  testing::internal::CaptureStdout();
  fw::log_info("t", "line 1");
  fw::log_info("t", "line 2");
  fw::log_close();
  // Reopening appends, and counts what the file already holds.
  fw::log_init(path_, limit);
  fw::log_info("t", "line 3");
  // After the reopen the file holds all three records, which shows the earlier bytes were counted
  // toward the limit.
  EXPECT_EQ(static_cast<qint64>(read_all(path_).size()), 3 * len);
  fw::log_info("t", "line 4");
  fw::log_info("t", "line 5");
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string file = read_all(path_);
  EXPECT_EQ(file, fw::log_format(kStart, fw::Level::Info, "t", "line 4") + "\n" +
                      fw::log_format(kStart, fw::Level::Info, "t", "line 5") + "\n");
  // The full file is the previous one now: the first records are still there.
  std::string previous;
  for (const char* n : {"line 1", "line 2", "line 3"}) previous += fw::log_format(kStart, fw::Level::Info, "t", n) + "\n";
  EXPECT_EQ(read_all(path_ + ".1"), previous);
  // Only one previous file is kept, and it never grows past the limit either.
  for (int i = 6; i <= 11; ++i) fw::log_info("t", "line " + std::to_string(i % 10));
  EXPECT_EQ(static_cast<qint64>(read_all(path_ + ".1").size()), 3 * len);
  EXPECT_NE(read_all(path_ + ".1").find("line 8"), std::string::npos);
  EXPECT_FALSE(QFileInfo::exists(path_ + ".2"));
  // Standard output has no limit.
  EXPECT_NE(out.find("line 1"), std::string::npos);
  EXPECT_NE(out.find("line 5"), std::string::npos);
}

// The fork-style death test shares the fixture, so the parent can read the
// file the dying child wrote.
TEST_F(LogTest, FatalQtMessageIsLoggedAsErrorBeforeTheAbort) {
  // The empty pattern accepts any output. What matters is that the ERROR line reached the file
  // before qFatal ended the child.
  EXPECT_DEATH(
      {
        fw::log_init(path_, 2'000'000);
        qFatal("fatal from qt");
      },
      "");
  EXPECT_NE(read_all(path_).find("[qt][ERROR] fatal from qt\n"), std::string::npos) << read_all(path_);
}

// What a page can make the program log again and again, or at any length,
// cannot push the earlier records out.
TEST_F(LogTest, RepeatableLinesAreCappedPerKeyAndLongRecordsCut) {
  fw::log_init(path_, 2'000'000);
  testing::internal::CaptureStdout();
  // Within the first minute, only badges 0 to 29 of the 1000 get through. Once the clock moves on,
  // a summary counting the 970 held back comes just before badge 1000.
  for (int i = 0; i < 1000; ++i) fw::log_repeatable(fw::Level::Info, "t", "badge belvi", "[belvi] badge " + std::to_string(i));
  fw::log_repeatable(fw::Level::Info, "t", "badge corra", "[corra] badge 1");  // another key is not held back
  clock_.advance(60'000);
  fw::log_repeatable(fw::Level::Info, "t", "badge belvi", "[belvi] badge 1000");
  // A message of 3,000,001 bytes keeps 3,000,001 − 2,983,617 = 16,384 of them, followed by an
  // ellipsis and the count of bytes cut.
  fw::log_info("t", "x" + std::string(3'000'000, 'y'));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string file = read_all(path_);
  EXPECT_EQ(file, out);
  EXPECT_NE(file.find("[belvi] badge 29\n"), std::string::npos);
  EXPECT_EQ(file.find("[belvi] badge 30\n"), std::string::npos);
  EXPECT_NE(file.find("[corra] badge 1\n"), std::string::npos);
  EXPECT_NE(file.find("[t][INFO] 970 more like the next left out\n[2025-03-01][08:16:02][t][INFO] [belvi] badge 1000\n"),
            std::string::npos);
  EXPECT_LT(file.size(), 40'000u);
  EXPECT_NE(file.find("\u2026 (2983617 more bytes left out)\n"), std::string::npos);
}

TEST_F(LogTest, TheLogIsPrivateAndAPlantedLinkIsNotFollowed) {
  const QString target = dir_.filePath("victim");
  {
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("precious");
  }
  QDir().mkpath(QFileInfo(path_).absolutePath());
  // The log path starts as a link to another file, so log_init must put a real file in its place
  // and leave the target's content as it was.
  ASSERT_TRUE(QFile::link(target, path_));
  fw::log_init(path_, 2'000'000);
  testing::internal::CaptureStdout();
  fw::log_info("fwtest", "a line");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_all(target), "precious");
  EXPECT_FALSE(QFileInfo(path_).isSymLink());
  EXPECT_NE(read_all(path_).find("a line"), std::string::npos);
  // Neither group nor others may read or write the file, or enter, read or write its folder.
  const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
  EXPECT_EQ(QFile::permissions(path_) & others, QFile::Permissions());
  EXPECT_EQ(QFile::permissions(QFileInfo(path_).absolutePath()) & (others | QFile::ExeGroup | QFile::ExeOther),
            QFile::Permissions());
}

// A link planted as the log folder is not followed: the folder it points to is
// neither made private nor written to.
TEST_F(LogTest, APlantedFolderLinkIsNotFollowed) {
  const QString elsewhere = dir_.filePath("elsewhere");
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  // The linked folder starts out readable by others and must stay that way and stay empty, which
  // shows the log neither wrote there nor changed its permissions.
  ASSERT_TRUE(QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadOther | QFile::ExeOther));
  const QString folder = QFileInfo(path_).absolutePath();
  QDir().mkpath(QFileInfo(folder).absolutePath());
  ASSERT_TRUE(QFile::link(elsewhere, folder));
  fw::log_init(path_, 2'000'000);
  testing::internal::CaptureStdout();
  fw::log_info("fwtest", "a line");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(QDir(elsewhere).isEmpty());
  EXPECT_TRUE(QFile::permissions(elsewhere) & QFile::ReadOther);
  EXPECT_FALSE(QFileInfo(folder).isSymLink());
  EXPECT_NE(read_all(path_).find("a line"), std::string::npos);
}

// A category under the web channel transport's name, so the filter also sees a critical message
// coming from it.
Q_LOGGING_CATEGORY(lcTransport, "qt.webengine.webchanneltransport")

// Runs last: the cap on Qt's messages holds for the rest of the minute.
TEST_F(LogTest, ZzChannelReportsAreDroppedAndQtFloodsAreCapped) {
  fw::log_init(path_, 2'000'000);
  testing::internal::CaptureStdout();
  fw::log_info("fwtest", "marker");
  const char* reports[] = {
      "Unknown object encountered \"SECRET\"",
      "Cannot invoke method of unknown index 7 on object fw::Bridge(0x1) .",
      "Cannot find signal with index 42 of object fw::Bridge",
      "Could not convert argument QJsonValue(string, \"SECRET\") to target type int .",
      "Cannot set unknown property 5 of object SECRET",
      "JSON message object is missing the id property: {\"type\": 6, \"args\": [\"SECRET\"]}",
      "JSON message object is missing the type property: {\"SECRET\": 1}",
  };
  // Each of these channel reports quotes what a page sent, and none of them may appear, so
  // "SECRET" must be absent from the whole output.
  for (const char* text : reports) qWarning("%s", text);
  qCCritical(lcTransport, "received invalid webchannel message SECRET");
  for (int i = 0; i < 500; ++i) qWarning("flood %d", i);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string file = read_all(path_);
  EXPECT_EQ(file, out);
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_NE(out.find("[fwtest][INFO] marker"), std::string::npos);
  std::size_t floods = 0;
  // Searching again from at + 1 moves past each match, so each "flood " is counted once. Between 1
  // and 60 of the 500 may get through.
  for (std::size_t at = out.find("flood "); at != std::string::npos; at = out.find("flood ", at + 1)) ++floods;
  EXPECT_GT(floods, 0u);
  EXPECT_LE(floods, 60u);
}

}  // namespace
