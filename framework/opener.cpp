#include "framework/opener.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

namespace fw {

std::optional<std::string> open_url(const QUrl& url) {
  if (!url.isValid()) return "invalid url";
  // An argument list, never a shell line: the URL cannot become a command.
  QString opener = QStandardPaths::findExecutable("xdg-open");
  if (opener.isEmpty()) return "no URL handler found (xdg-open is missing)";
  if (!QProcess::startDetached(opener, {url.toString(QUrl::FullyEncoded)})) return "failed to start xdg-open";
  return std::nullopt;
}

void clipboard_write_text(const QString& text) {
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(text);
}

}  // namespace fw
