#include "framework/log.h"

#include "framework/clock.h"
#include "framework/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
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

// The web channel reports malformed messages from a page with the page's own
// text: such reports never reach the log.
bool from_page_channel(std::string_view category, const QString& message) {
  if (category.starts_with("qt.webengine.webchannel") || category.starts_with("qt.webchannel")) return true;
  static const char* const kChannelWarnings[] = {
      "Could not convert argument", "Cannot set unknown property", "Could not write value",
      "Cannot invoke",              "Cannot not convert",          "Invalid property info encountered",
      "Unknown object encountered", "Cannot find signal with index", "Refusing to handle message of unknown transport",
      "QWebChannel is not connected",
  };
  for (const char* prefix : kChannelWarnings)
    if (message.startsWith(QLatin1String(prefix))) return true;
  return false;
}

// Qt's own messages are capped per minute, so no flood of them, whatever its
// cause, can push the earlier records out through the size limit.
constexpr int kQtMessagesPerMinute = 60;

bool qt_message_admitted(std::uint64_t* suppressed_before) {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point window_start;
  static int count = 0;
  static std::uint64_t suppressed = 0;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start >= std::chrono::minutes(1)) {
    window_start = now;
    count = 0;
    *suppressed_before = suppressed;
    suppressed = 0;
  }
  if (++count > kQtMessagesPerMinute) {
    ++suppressed;
    return false;
  }
  return true;
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    const std::string_view category = context.category ? context.category : "";
    if (from_page_channel(category, message)) return;
  }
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
    std::uint64_t suppressed = 0;
    const bool admitted = type == QtFatalMsg || qt_message_admitted(&suppressed);
    if (suppressed > 0)
      log_write(Level::Warn, "log", std::to_string(suppressed) + " messages from Qt were left out in the last minute");
    if (admitted) log_write(level, target, message.toStdString());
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

namespace {

// Opens the log for appending as a user-only file. A link planted in its
// place is removed, not followed.
std::FILE* open_log_file(const QString& file_path) {
  const QByteArray native = QFile::encodeName(file_path);
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(native.constData(), flags, 0600);
  if (fd < 0 && errno == ELOOP && ::unlink(native.constData()) == 0) fd = ::open(native.constData(), flags, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "ab");
  if (!file) ::close(fd);
  return file;
}

}  // namespace

void log_init(const QString& file_path, qint64 max_bytes) {
  const QString folder = QFileInfo(file_path).absolutePath();
  make_private_dir(folder);
  std::FILE* file = open_log_file(file_path);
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
