#pragma once
// Drives the real program from outside: private folders per run, launch,
// its pages over the DevTools protocol, exit, files.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/waits.h"

namespace e2e {

inline constexpr const char* kShellPage = "qel://localhost/index.html";
inline constexpr const char* kOverlayPage = "qel://localhost/index.html?overlay=1";
inline constexpr const char* kAppId = "com.velkaro.qel.desktop";

// Runtime, data, cache and config folders of our own, and a home folder
// ($HOME, with its own NSS database); removed with the object. The system
// opener is a recording stand-in: an xdg-open first on PATH that appends its
// arguments, one call per line, to a file.
class Home {
 public:
  Home();
  QString root() const { return dir_.path(); }
  // The calls to the system opener so far, one argument list per call.
  std::vector<QStringList> opened() const;
  // How many of those calls opened exactly `url`; and all of them, for a failure's message.
  size_t opened_count(const std::string& url) const;
  std::string opened_dump() const;
  // When each call came, in ms since 1970.
  std::vector<qint64> opened_at() const;
  QString data_dir() const;  // the program's data folder
  QString path(const QString& name) const;  // a file in the data folder
  bool write(const QString& name, const QByteArray& bytes) const;
  std::optional<QByteArray> read(const QString& name) const;
  QProcessEnvironment environment() const;

 private:
  QTemporaryDir dir_;
};

// Outcome of a script run in a page, or of a bridge call made from one.
struct Reply {
  bool ok = false;
  nlohmann::json value;  // result, or resolved value of the call
  std::string error;     // rejection text, or why the page could not be reached
};

class Program {
 public:
  explicit Program(const Home& home);
  ~Program();  // ends the program (and its helper processes) if still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void set_env(const QString& name, const QString& value) { extra_.insert(name, value); }
  void add_args(const QStringList& args) { args_ += args; }
  // Another build of the program to run (a release installed somewhere, say).
  void set_binary(const QString& path) { binary_ = path; }
  ::testing::AssertionResult start();
  // The shell page is loaded and its bridge is there.
  ::testing::AssertionResult wait_for_shell(int timeout_ms = waits::kStartMs);

  // Sends one DevTools command to the page with that URL; its result object. The bound is for a hang: on a
  // busy machine a page took over 10 s to answer with nothing wrong.
  Reply devtools(const std::string& method, const nlohmann::json& params, const char* page = kShellPage,
                 int timeout_ms = waits::kStepMs);
  // Evaluates js in the page with that URL; promises are awaited.
  Reply eval(const std::string& js, const char* page = kShellPage, int timeout_ms = waits::kStepMs);
  // The same, with a user gesture (needed for full screen, for example).
  Reply eval_gesture(const std::string& js, const char* page, int timeout_ms = waits::kStepMs);
  // URLs of the pages the program has open, as DevTools lists them.
  std::vector<std::string> pages();
  // Waits for a page whose URL begins with prefix; its URL.
  std::optional<std::string> wait_for_page(const std::string& prefix, int timeout_ms = waits::kStepMs);
  // window.__webview__.invoke(cmd, args) from the page. A command answers when it has ended, and some wait
  // for the engine first (a wipe waits up to kStepMs for the old data to go): the bound leaves them that.
  Reply invoke(const std::string& cmd, const nlohmann::json& args, const char* page = kShellPage,
               int timeout_ms = 2 * waits::kStepMs);
  // Asks for the main window's close like its close button. The close runs
  // just after this returns: when it goes ahead the page goes with the window.
  Reply request_close();
  // document.visibilityState of the shell page reaches state.
  ::testing::AssertionResult wait_for_visibility(const std::string& state, int timeout_ms = waits::kStepMs);

  // Exit code once ended (-1 after a crash or signal); nothing while running.
  std::optional<int> wait_for_exit(int timeout_ms);
  bool running() const { return process_.state() != QProcess::NotRunning; }
  qint64 pid() const { return pid_; }
  // Ends it at once, as a crash would.
  void kill_now();
  // Sends a signal to the program, or to its whole process group (as a
  // terminal's Ctrl+C does).
  void send_signal(int signo, bool whole_group = false);

  QByteArray standard_output() const;
  std::string diagnostics() const;  // the tail of its output, for failure messages

 private:
  std::optional<QString> debugger_url(const char* page, std::string* error);

  const Home& home_;
  QProcess process_;
  QProcessEnvironment extra_;
  QStringList args_;
  QString binary_;
  quint16 port_ = 0;
  QString stdout_file_, stderr_file_;
  qint64 pid_ = 0;
};

// Keeps the event loop running until pred() holds or the time is up.
bool wait_until(const std::function<bool()>& pred, int timeout_ms, int step_ms = 100);

// Starts a virtual X server in `server` with one screen of that size ("1920x1080x24"); its display name
// (":N"), or nothing when it named none. The server takes a free number itself and names it once it accepts
// clients: one picked here by looking for a free lock could go to another run's server first. It never
// resets: a reset as the last client leaves (an X tool's query) refuses a connection made at that moment.
std::optional<QString> start_xvfb(QProcess& server, const QString& screen);
// Keeps the event loop running for a while.
void pump(int ms);

// Every end-to-end test needs a display for the program's windows.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace e2e
