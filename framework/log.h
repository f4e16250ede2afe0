#pragma once
#include <QString>
#include <QtGlobal>

#include <string>
#include <string_view>

namespace fw {

// One logging facade for the framework and the program: records below Info
// are dropped; the rest go to standard output and, once log_init has run, to
// the log file. Line layout, UTC:
//   [YYYY-MM-DD][HH:MM:SS][<target>][LEVEL] message
enum class Level { Trace, Debug, Info, Warn, Error };

// Opens (appending) the log file, creating its folder, and routes Qt's own
// messages through the facade. When a line would take the file past
// `max_bytes`, the file is kept as "<file>.1" (replacing the one before) and
// a new file is started. Calling it again switches to the new file.
void log_init(const QString& file_path, qint64 max_bytes);
// Closes the file and gives Qt its previous message handler back.
void log_close();

bool log_enabled(Level level);
void log_write(Level level, std::string_view target, std::string_view message);

// For a line a page can cause again and again (one per call): at most 30
// records per key a minute; how many were left out is told with the next
// record of the key that is written.
void log_repeatable(Level level, std::string_view target, std::string_view key, std::string_view message);

// `text` cut to at most `max_bytes` (on a UTF-8 boundary), with "…" when cut.
std::string log_cut(std::string_view text, std::size_t max_bytes);

// One formatted line, without the line break.
std::string log_format(qint64 utc_ms, Level level, std::string_view target, std::string_view message);

inline void log_trace(std::string_view target, std::string_view message) { log_write(Level::Trace, target, message); }
inline void log_debug(std::string_view target, std::string_view message) { log_write(Level::Debug, target, message); }
inline void log_info(std::string_view target, std::string_view message) { log_write(Level::Info, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log_write(Level::Warn, target, message); }
inline void log_error(std::string_view target, std::string_view message) { log_write(Level::Error, target, message); }

}  // namespace fw
