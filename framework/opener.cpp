#include "framework/opener.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

#include "framework/clock.h"
#include "framework/log.h"

namespace fw {

namespace {

constexpr char kTarget[] = "fw::opener";

// What xdg-open's exit codes mean; the URL itself never goes into the text.
std::string exit_text(int code) {
  std::string text = "xdg-open failed with exit status " + std::to_string(code);
  switch (code) {
    case 1: return text + " (error in the command line)";
    case 2: return text + " (a file does not exist)";
    case 3: return text + " (no method available for opening it)";
    case 4: return text + " (the action failed)";
    default: return text;
  }
}

}  // namespace

void open_url(const QUrl& url, OpenDone done) {
  if (!done)
    done = [](std::optional<std::string> error) {
      if (error) log_warn(kTarget, "the system opener failed: " + *error);
    };
  // Answered once, and always later: a caller's state is never changed under it.
  auto pending = std::make_shared<OpenDone>(std::move(done));
  auto answer = [pending](std::optional<std::string> error) {
    if (!*pending) return;
    OpenDone fn = std::move(*pending);
    *pending = nullptr;
    QMetaObject::invokeMethod(qApp, [fn = std::move(fn), error = std::move(error)] { fn(error); }, Qt::QueuedConnection);
  };

  if (!url.isValid()) return answer("invalid url");
  // An argument list, never a shell line: the URL cannot become a command.
  const QString opener = QStandardPaths::findExecutable("xdg-open");
  if (opener.isEmpty()) return answer("no URL handler found (xdg-open is missing)");

  // Not detached: its exit tells whether it worked. Left without a parent, so
  // it runs on when it outlives the watch (and the program).
  auto* process = new QProcess();
  process->setProgram(opener);
  process->setArguments({url.toString(QUrl::FullyEncoded)});
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->setInputChannelMode(QProcess::ForwardedInputChannel);
  QObject::connect(process, &QProcess::errorOccurred, process, [process, answer](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    answer("failed to start xdg-open");
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::finished, process, [process, answer](int code, QProcess::ExitStatus status) {
    if (status == QProcess::CrashExit) answer("xdg-open ended abnormally");
    else answer(code == 0 ? std::nullopt : std::optional<std::string>(exit_text(code)));
    process->deleteLater();
  });
  clock().single_shot(kOpenerWatchMs, process, [answer] { answer(std::nullopt); });
  process->start();
}

void clipboard_write_text(const QString& text) {
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(text);
}

}  // namespace fw
