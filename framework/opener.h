#pragma once
// Hands URLs to the system's handler and text to the clipboard.

#include <QString>
#include <QUrl>

#include <optional>
#include <string>

namespace fw {

// Opens the URL with the desktop's handler; an error text when that fails.
std::optional<std::string> open_url(const QUrl& url);

void clipboard_write_text(const QString& text);

}  // namespace fw
