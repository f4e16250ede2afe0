// The log: one line per record, the same records on standard output and in
// the log file, UTC time stamps, nothing below Info, no page console output.

#include <QDateTime>
#include <QRegularExpression>

#include "harness.h"

namespace e2e {
namespace {

const QRegularExpression kLine(
    R"(^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[[^\]]+\]\[(INFO|WARN|ERROR)\] )");

QStringList lines_of(const QByteArray& text) {
  QStringList out;
  for (const QString& line : QString::fromUtf8(text).split('\n'))
    if (!line.isEmpty()) out << line;
  return out;
}

class LogTest : public ProgramTest {};

TEST_F(LogTest, StartUpRecordsGoToBothTargetsInTheLineLayout) {
  Home home;
  Program p(home);
  // Far from UTC, so local time stamps would show; and every debug category on,
  // which the log must still drop.
  p.set_env("TZ", "QEL-14");  // POSIX form: 14 hours east, no time-zone data needed
  p.set_env("QT_LOGGING_RULES", "*.debug=true");
  const QDateTime started = QDateTime::currentDateTimeUtc();
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());

  const std::optional<QByteArray> file = home.read("logs/QEL.log");
  ASSERT_TRUE(file.has_value()) << "no log file in " << home.data_dir().toStdString();
  const QStringList in_file = lines_of(*file);
  const QStringList on_stdout = lines_of(p.standard_output());
  ASSERT_FALSE(in_file.isEmpty());
  ASSERT_FALSE(on_stdout.isEmpty());

  for (const QStringList* lines : {&in_file, &on_stdout})
    for (const QString& line : *lines) {
      const auto m = kLine.match(line);
      ASSERT_TRUE(m.hasMatch()) << "not a log line: " << line.toStdString();
      const QDateTime at = QDateTime::fromString(m.captured(1) + 'T' + m.captured(2) + 'Z', Qt::ISODate);
      ASSERT_TRUE(at.isValid()) << line.toStdString();
      EXPECT_LE(std::abs(at.secsTo(started)), 600) << "time stamp not in UTC: " << line.toStdString();
    }

  bool shared = false;
  for (const QString& line : in_file) shared = shared || on_stdout.contains(line);
  EXPECT_TRUE(shared) << "no record was written to both targets";
}

TEST_F(LogTest, PageConsoleOutputNeverReachesTheLog) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  // The console messages travel to the program on the page's own channel; a
  // bridge call sent after them on that channel is answered only once they are in.
  const Reply r = p.eval(
      "for (const level of ['log', 'info', 'warn', 'error']) console[level]('console-marker-' + level);"
      "window.__webview__.invoke('shell_info', {}).then(() => true)");
  ASSERT_TRUE(r.ok) << r.error;

  const QByteArray out = p.standard_output();
  const QByteArray file = home.read("logs/QEL.log").value_or(QByteArray());
  EXPECT_FALSE(out.contains("console-marker")) << out.toStdString();
  EXPECT_FALSE(file.contains("console-marker")) << file.toStdString();
}

}  // namespace
}  // namespace e2e
