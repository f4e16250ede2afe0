#pragma once
// Hands URLs to the system's handler and text to the clipboard.

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

namespace fw {

// How an open came out: none when the handler took the URL, else the error text.
using OpenDone = std::function<void(std::optional<std::string> error)>;

// How long an opener that is still running may yet fail: some stay until the
// browser they started closes, so one still running by then has opened it.
inline constexpr int kOpenerWatchMs = 3'000;

// Opens the URL with the desktop's handler (main thread). `done` runs once, on
// the main thread and never before this returns: with the error when the
// handler is missing, cannot start, or ends with a failure within
// kOpenerWatchMs. Without `done`, a failure is logged as a warning.
void open_url(const QUrl& url, OpenDone done = {});

void clipboard_write_text(const QString& text);

}  // namespace fw
