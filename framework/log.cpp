#include "framework/log.h"

#include "framework/clock.h"
#include "framework/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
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
// One record's text at most; the rest is cut.
constexpr std::size_t kMaxRecordBytes = 16 * 1024;
constexpr int kRepeatablePerMinute = 30;

// Only C stdio inside the lock: a Qt call that warns would come back into
// the message handler and deadlock.
struct Sink {
  std::mutex mutex;
  std::FILE* file = nullptr;
  std::string path;  // encoded file name, for starting the next file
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

// Opens the log for appending as a user-only file. A link planted in its
// place is removed, not followed; anything but a regular file is refused.
// System calls only: it runs under the sink's lock.
std::FILE* open_log_file(const std::string& path) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0600);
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

// The full file becomes "<file>.1" (replacing the one before) and a new file
// is started, so the records just before the limit survive it.
void rotate(Sink& s) {
  std::fclose(s.file);
  s.file = nullptr;
  s.size = 0;
  const std::string previous = s.path + ".1";
  if (::rename(s.path.c_str(), previous.c_str()) != 0) ::unlink(s.path.c_str());
  s.file = open_log_file(s.path);
}

void write_line(const std::string& line) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (!s.file) return;
  const auto len = static_cast<qint64>(line.size());
  if (s.size > 0 && s.size + len > s.max_bytes) {
    rotate(s);
    if (!s.file) return;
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
      // These two quote the page's whole message.
      "JSON message object is missing the",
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

std::string log_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Never half a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

void log_repeatable(Level level, std::string_view target, std::string_view key, std::string_view message) {
  if (!log_enabled(level)) return;
  struct Window {
    qint64 start = 0;
    int count = 0;
    std::uint64_t left_out = 0;
  };
  static std::mutex mutex;
  static std::map<std::string, Window, std::less<>> windows;
  std::uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex);
    const qint64 now = clock().monotonic_ms();
    if (windows.size() > 1024) windows.clear();  // keys come from a few callers; never grow without end
    auto it = windows.find(key);
    if (it == windows.end()) it = windows.emplace(std::string(key), Window{now, 0, 0}).first;
    Window& w = it->second;
    if (now - w.start >= 60'000 || now < w.start) {
      left_out = w.left_out;
      w = Window{now, 0, 0};
    }
    if (++w.count > kRepeatablePerMinute) {
      ++w.left_out;
      return;
    }
  }
  if (left_out > 0) log_write(level, target, std::to_string(left_out) + " more like the next left out");
  log_write(level, target, message);
}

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
  if (flat.size() > kMaxRecordBytes) {
    const std::size_t left_out = flat.size() - kMaxRecordBytes;
    flat = log_cut(flat, kMaxRecordBytes) + " (" + std::to_string(left_out) + " more bytes left out)";
  }
  std::string line = log_format(clock().now_ms(), level, target, flat);
  line += '\n';
  write_line(line);
}

void log_init(const QString& file_path, qint64 max_bytes) {
  const QString folder = QFileInfo(file_path).absolutePath();
  // A link planted in the folder's place is removed, not followed.
  const QByteArray native_folder = QFile::encodeName(folder);
  struct stat st {};
  if (::lstat(native_folder.constData(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(native_folder.constData());
  const bool folder_ok = make_private_dir(folder, false);
  const std::string path = QFile::encodeName(file_path).toStdString();
  std::FILE* file = folder_ok ? open_log_file(path) : nullptr;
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
    s.path = path;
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
