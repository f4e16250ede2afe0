#include "framework/log.h"

#include "framework/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace fw {

namespace {

constexpr Level kMinLevel = Level::Info;

// Only C stdio inside the lock: a Qt call that warns would come back into
// the message handler and deadlock.
struct Sink {
  std::mutex mutex;
  std::FILE* file = nullptr;
  qint64 size = 0;
  qint64 max_bytes = 0;
  bool handler_installed = false;
  QtMessageHandler previous_handler = nullptr;
};

Sink& sink() {
  static Sink s;
  return s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void write_line(const std::string& line) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (!s.file) return;
  const auto len = static_cast<qint64>(line.size());
  if (s.size > 0 && s.size + len > s.max_bytes) {
    std::fflush(s.file);
    if (::ftruncate(::fileno(s.file), 0) == 0) s.size = 0;
  }
  if (std::fwrite(line.data(), 1, line.size(), s.file) == line.size()) s.size += len;
  std::fflush(s.file);
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  Level level = Level::Info;
  switch (type) {
    case QtDebugMsg: level = Level::Debug; break;
    case QtInfoMsg: level = Level::Info; break;
    case QtWarningMsg: level = Level::Warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = Level::Error; break;
  }
  if (log_enabled(level)) {
    const std::string_view category = context.category ? context.category : "";
    const std::string_view target = (category.empty() || category == "default") ? "qt" : category;
    log_write(level, target, message.toStdString());
  }
  if (type == QtFatalMsg) std::abort();
}

}  // namespace

std::string log_format(qint64 utc_ms, Level level, std::string_view target, std::string_view message) {
  std::time_t secs = static_cast<std::time_t>(utc_ms >= 0 ? utc_ms / 1000 : (utc_ms - 999) / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(40 + target.size() + message.size());
  line += stamp;
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  return line;
}

bool log_enabled(Level level) { return level >= kMinLevel; }

void log_write(Level level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  // One record is one line: a line break inside it is written as "\n", so no
  // text can end a record early or fake another one.
  std::string flat;
  flat.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') flat += "\\n";
    else flat += c;
  }
  while (!flat.empty() && (flat.back() == ' ' || flat.back() == '\t')) flat.pop_back();
  std::string line = log_format(clock().now_ms(), level, target, flat);
  line += '\n';
  write_line(line);
}

void log_init(const QString& file_path, qint64 max_bytes) {
  const QString folder = QFileInfo(file_path).absolutePath();
  QDir().mkpath(folder);
  std::FILE* file = std::fopen(QFile::encodeName(file_path).constData(), "ab");
  qint64 size = 0;
  if (file) {
    std::fseek(file, 0, SEEK_END);
    size = std::ftell(file);
  }
  Sink& s = sink();
  {
    std::lock_guard lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = file;
    s.size = size < 0 ? 0 : size;
    s.max_bytes = max_bytes;
    if (!s.handler_installed) {
      s.previous_handler = qInstallMessageHandler(qt_message_handler);
      s.handler_installed = true;
    }
  }
  if (!file) log_warn("log", "cannot open the log file " + file_path.toStdString() + "; logging to standard output only");
}

void log_close() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.size = 0;
  if (s.handler_installed) {
    qInstallMessageHandler(s.previous_handler);
    s.handler_installed = false;
    s.previous_handler = nullptr;
  }
}

}  // namespace fw
