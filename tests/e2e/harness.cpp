/*
 * Launches the program under test in a throwaway home and drives it from outside. Home builds a
 * private directory tree, puts a script named xdg-open first on PATH that records each call, and
 * supplies the environment. Program starts the binary in a process group of its own with a fresh
 * DevTools port, then reaches each page over a WebSocket: devtools() sends one request, and eval()
 * and invoke() build on it. wait_until() polls while the Qt event loop keeps turning, so socket
 * and process signals still arrive during a wait. start() must come before pages(), eval() or
 * invoke(), because it sets the port they use.
 */
#include "harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>

#include <atomic>

#include <signal.h>
#include <unistd.h>

#include "bench/devtools.h"

namespace e2e {

namespace {

// Counts launches across the whole test process, so each start() writes to its own stdout-N and
// stderr-N files and a relaunch keeps the earlier logs.
std::atomic<int> g_launches{0};

// Listens on port 0 so the system picks an unused loopback port, then frees it when server goes
// out of scope; the port is only likely to stay free. Returns 0 on failure, and start() rejects
// that.
quint16 free_port() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
  return server.serverPort();
}

QByteArray file_text(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keeps only the end of a log, e.g. the last 3000 bytes of a 10000-byte file.
std::string tail(const QByteArray& text, qsizetype max = 3000) {
  return (text.size() > max ? text.right(max) : text).toStdString();
}

}  // namespace

// Runs a nested event loop for ms milliseconds so queued signals are delivered while the caller
// waits.
void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Tests pred before each pause, so a predicate that is already true returns at once, and a timeout
// of 0 still tests it once. Overrun is at most one step plus the predicate's time; a predicate
// that is always false serves as a plain sleep.
bool wait_until(const std::function<bool()>& pred, int timeout_ms, int step_ms) {
  QElapsedTimer clock;
  clock.start();
  while (true) {
    if (pred()) return true;
    if (clock.elapsed() >= timeout_ms) return false;
    pump(step_ms);
  }
}

void ProgramTest::SetUp() {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is unset); run under scripts/test-env";
}

// Gives each Home its own directory tree, with run, data, cache, config and bin under the
// temporary root.
Home::Home() {
  for (const char* sub : {"run", "data", "cache", "config", "bin"}) QDir(dir_.path()).mkpath(sub);
  // The runtime folder must belong to the user alone.
  QFile::setPermissions(dir_.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // One line per call, its arguments separated by tabs: no real browser opens.
  QFile opener(dir_.filePath("bin/xdg-open"));
  if (opener.open(QIODevice::WriteOnly)) {
    // The script goes up from bin to the root, appends a millisecond timestamp to opened-at.txt,
    // then sets IFS to a tab so "$*" joins the arguments with tabs, and appends that line to
    // opened.txt.
    opener.write("#!/bin/sh\nd=\"$(dirname \"$0\")/..\"\ndate +%s%3N >> \"$d/opened-at.txt\"\n"
                 "IFS=\"$(printf '\\t')\"\nprintf '%s\\n' \"$*\" >> \"$d/opened.txt\"\n");
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
}

// Returns one timestamp per opener call, in call order; the empty piece after the final newline is
// skipped.
std::vector<qint64> Home::opened_at() const {
  std::vector<qint64> times;
  for (const QByteArray& line : file_text(dir_.filePath("opened-at.txt")).split('\n'))
    if (!line.isEmpty()) times.push_back(line.toLongLong());
  return times;
}

std::vector<QStringList> Home::opened() const {
  std::vector<QStringList> calls;
  for (const QByteArray& line : file_text(dir_.filePath("opened.txt")).split('\n'))
    if (!line.isEmpty()) calls.push_back(QString::fromUtf8(line).split('\t'));
  return calls;
}

// Counts the calls whose first argument equals url exactly; a call with no arguments yields an
// empty string and never matches a non-empty url.
size_t Home::opened_count(const std::string& url) const {
  size_t n = 0;
  for (const QStringList& args : opened()) n += args.value(0).toStdString() == url;
  return n;
}

std::string Home::opened_dump() const {
  nlohmann::json out = nlohmann::json::array();
  for (const QStringList& args : opened()) out.push_back(args.join(' ').toStdString());
  return out.dump();
}

QString Home::data_dir() const { return dir_.filePath(QStringLiteral("data/") + kAppId); }

QString Home::path(const QString& name) const { return QDir(data_dir()).filePath(name); }

// Creates the parent folders first; it reports success only if every byte was written.
bool Home::write(const QString& name, const QByteArray& bytes) const {
  const QString p = path(name);
  QDir().mkpath(QFileInfo(p).absolutePath());
  QFile f(p);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

std::optional<QByteArray> Home::read(const QString& name) const {
  QFile f(path(name));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

// Points HOME and every XDG folder into the temporary tree and puts its bin folder ahead of the
// inherited PATH, so the recording xdg-open is found before any system one. The inherited
// debugging variable is removed so that only start() sets it. The engine's sandbox is turned off
// only when running as root.
QProcessEnvironment Home::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", dir_.filePath("run"));
  env.insert("XDG_DATA_HOME", dir_.filePath("data"));
  env.insert("XDG_CACHE_HOME", dir_.filePath("cache"));
  env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
  env.insert("HOME", dir_.path());
  env.insert("PATH", dir_.filePath("bin") + ":" + env.value("PATH", "/usr/bin:/bin"));
  env.insert("QT_QPA_PLATFORM", "xcb");
  // The system's error texts in one language, whatever the machine's.
  env.insert("LC_ALL", "C.UTF-8");
  env.remove("LANGUAGE");
  env.remove("QTWEBENGINE_REMOTE_DEBUGGING");
  if (::getuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
  return env;
}

Program::Program(const Home& home) : home_(home) {}

// A negative pid signals the whole process group set up in start(): first SIGTERM, and SIGKILL
// only if the process has not finished within three seconds.
Program::~Program() {
  if (!running()) return;
  // The program runs in a process group of its own, with its web engine helpers.
  ::kill(-static_cast<pid_t>(pid_), SIGTERM);
  if (!process_.waitForFinished(3000)) {
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    process_.waitForFinished(3000);
  }
}

::testing::AssertionResult Program::start() {
  // The launch number is taken before anything can fail, so a failed start still uses up a number.
  const int n = ++g_launches;
  port_ = free_port();
  if (!port_) return ::testing::AssertionFailure() << "no free loopback port";
  QProcessEnvironment env = home_.environment();
  env.insert("QTWEBENGINE_REMOTE_DEBUGGING", QString::number(port_));
  // The extra variables are applied last, so they override the home's environment and even the
  // debugging port.
  for (const QString& key : extra_.keys()) env.insert(key, extra_.value(key));
  stdout_file_ = QDir(home_.root()).filePath(QStringLiteral("stdout-%1.txt").arg(n));
  stderr_file_ = QDir(home_.root()).filePath(QStringLiteral("stderr-%1.txt").arg(n));
  process_.setProcessEnvironment(env);
  process_.setWorkingDirectory(home_.root());
  process_.setStandardOutputFile(stdout_file_);
  process_.setStandardErrorFile(stderr_file_);
  // Runs in the child before exec, making it the leader of a new group whose id equals its pid;
  // every kill(-pid) in this file depends on that.
  process_.setChildProcessModifier([] { ::setpgid(0, 0); });
  // With no binary set, the path compiled in as QEL_BINARY is used.
  const QString binary = binary_.isEmpty() ? QStringLiteral(QEL_BINARY) : binary_;
  process_.start(binary, args_);
  if (!process_.waitForStarted(waits::kStepMs))
    return ::testing::AssertionFailure() << "cannot start " << binary.toStdString() << ": "
                                         << process_.errorString().toStdString();
  pid_ = process_.processId();
  return ::testing::AssertionSuccess();
}

// Keeps only targets of type "page"; if the DevTools list cannot be fetched, the result is empty
// and the error is dropped.
std::vector<std::string> Program::pages() {
  std::string error;
  std::vector<std::string> out;
  if (std::optional<nlohmann::json> list = bench::devtools_targets(port_, &error))
    for (const auto& target : *list)
      if (target.value("type", "") == "page") out.push_back(target.value("url", ""));
  return out;
}

// Matches by prefix, every 100 ms; when several pages match, the last one in the list is returned.
std::optional<std::string> Program::wait_for_page(const std::string& prefix, int timeout_ms) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (const std::string& url : pages())
          if (url.rfind(prefix, 0) == 0) found = url;
        return found.has_value();
      },
      timeout_ms, 100);
  return found;
}

// Needs an exact URL match and a target that still offers a debugger socket; a matching page
// without one is passed over.
std::optional<QString> Program::debugger_url(const char* page, std::string* error) {
  std::optional<nlohmann::json> list = bench::devtools_targets(port_, error);
  if (list)
    for (const auto& target : *list)
      if (target.value("url", "") == page && target.contains("webSocketDebuggerUrl"))
        return QString::fromStdString(target["webSocketDebuggerUrl"].get<std::string>());
  // Why the list itself could not be had says more than its absence.
  if (list) *error = std::string("no page ") + page + " in the DevTools list";
  return std::nullopt;
}

// Opens a fresh socket for each call and sends a single request with id 1. The loop ends on the
// answer, a disconnect or the timeout, whichever comes first.
Reply Program::devtools(const std::string& method, const nlohmann::json& params, const char* page, int timeout_ms) {
  Reply out;
  std::optional<QString> url = debugger_url(page, &out.error);
  if (!url) return out;

  const nlohmann::json request = {{"id", 1}, {"method", method}, {"params", params}};
  QWebSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  QEventLoop loop;
  bool answered = false;
  QObject::connect(&socket, &QWebSocket::connected, &socket,
                   [&] { socket.sendTextMessage(QString::fromStdString(request.dump())); });
  QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString& text) {
    nlohmann::json m = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!m.is_object() || m.value("id", 0) != 1) return;  // an event, not our answer
    answered = true;
    if (m.contains("error")) {
      out.error = "DevTools: " + m["error"].dump();
    } else {
      out.ok = true;
      out.value = m.value("result", nlohmann::json::object());
    }
    loop.quit();
  });
  bool gone = false;
  QObject::connect(&socket, &QWebSocket::disconnected, &loop, [&] {
    gone = true;
    loop.quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  socket.open(QUrl(*url));
  loop.exec();
  // Which of the two it was: a page that went away (closed, or its renderer gone) never answers.
  if (!answered && out.error.empty())
    out.error = gone ? "the page went away before it answered: " + socket.errorString().toStdString()
                     : "no answer from the page in " + std::to_string(timeout_ms) + " ms";
  socket.close();
  return out;
}

namespace {

// Turns a Runtime.evaluate result into a Reply. On a thrown exception, ok becomes false and the
// error is the exception's description, else its value, else the details' text. Otherwise the
// value is result.value, and null when the expression yields undefined.
Reply evaluated(Reply out) {
  if (!out.ok) return out;
  const nlohmann::json r = std::move(out.value);
  if (r.contains("exceptionDetails")) {
    const auto& d = r["exceptionDetails"];
    const auto& ex = d.value("exception", nlohmann::json::object());
    out.ok = false;
    out.error = ex.contains("description") ? ex["description"].get<std::string>()
                : ex.contains("value")     ? ex["value"].dump()
                                           : d.value("text", std::string("exception"));
    out.value = nullptr;
  } else {
    out.value = r.value("result", nlohmann::json::object()).value("value", nlohmann::json());
  }
  return out;
}

}  // namespace

// awaitPromise makes an async expression report its settled value; returnByValue brings objects
// back as JSON rather than as remote handles.
Reply Program::eval(const std::string& js, const char* page, int timeout_ms) {
  return evaluated(devtools("Runtime.evaluate", {{"expression", js}, {"awaitPromise", true}, {"returnByValue", true}},
                            page, timeout_ms));
}

// Same as eval(), but the evaluation counts as a user gesture, so the page gets user activation
// for it.
Reply Program::eval_gesture(const std::string& js, const char* page, int timeout_ms) {
  return evaluated(devtools(
      "Runtime.evaluate",
      {{"expression", js}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}}, page,
      timeout_ms));
}

// Catches the app's rejection inside the page and returns it as {ok:false, error}, so a rejected
// command fills error rather than raising a page exception. An undefined result becomes null. A
// failure of the outer eval is passed on as it stands.
Reply Program::invoke(const std::string& cmd, const nlohmann::json& args, const char* page, int timeout_ms) {
  const std::string js = "window.__webview__.invoke(" + nlohmann::json(cmd).dump() + ", " + args.dump() +
                         ").then(v => ({ok: true, value: v === undefined ? null : v}),"
                         " e => ({ok: false, error: String(e)}))";
  Reply r = eval(js, page, timeout_ms);
  if (!r.ok) return r;
  Reply out;
  out.ok = r.value.value("ok", false);
  out.value = r.value.value("value", nlohmann::json());
  out.error = r.value.value("error", std::string());
  return out;
}

Reply Program::request_close() {
  // Later, so this answer leaves before the page can go away with its window.
  return eval("setTimeout(() => window.__webview__.invoke('plugin:window|close', {}).catch(() => {}), 100); true");
}

::testing::AssertionResult Program::wait_for_visibility(const std::string& state, int timeout_ms) {
  Reply last;
  if (wait_until([&] { return (last = eval("document.visibilityState")).ok && last.value == state; }, timeout_ms))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "shell page never became " << state << "; last: "
                                       << (last.ok ? last.value.dump() : last.error);
}

::testing::AssertionResult Program::wait_for_shell(int timeout_ms) {
  Reply last;
  const bool up = wait_until(
      [&] {
        // Stops waiting once the process has ended, so a crash fails at once instead of after the
        // full timeout; the lines after it tell the two outcomes apart.
        if (!running()) return true;
        last = eval("!!window.__webview__ && document.readyState === 'complete'");
        return last.ok && last.value == true;
      },
      timeout_ms, 200);
  if (up && running()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (running() ? "shell page not ready in time" : "the program ended")
                                       << "; last: " << (last.ok ? last.value.dump() : last.error) << "\n"
                                       << diagnostics();
}

// Returns nullopt on timeout, the exit code after a normal exit, and -1 after a crash.
std::optional<int> Program::wait_for_exit(int timeout_ms) {
  if (running() && !process_.waitForFinished(timeout_ms)) return std::nullopt;
  return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void Program::kill_now() {
  if (!running()) return;
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  process_.waitForFinished(5000);
}

// whole_group reaches the web engine's helper processes too; otherwise only the main process gets
// the signal.
void Program::send_signal(int signo, bool whole_group) {
  if (running()) ::kill(whole_group ? -static_cast<pid_t>(pid_) : static_cast<pid_t>(pid_), signo);
}

QByteArray Program::standard_output() const { return file_text(stdout_file_); }

std::string Program::diagnostics() const {
  return "--- stdout ---\n" + tail(file_text(stdout_file_)) + "\n--- stderr ---\n" + tail(file_text(stderr_file_));
}

// With -displayfd 1, Xvfb picks a free display number itself and writes it to stdout followed by a
// newline. Output is read until that newline appears or the server stops, and the result is
// returned as ":N".
std::optional<QString> start_xvfb(QProcess& server, const QString& screen) {
  server.setStandardErrorFile(QProcess::nullDevice());
  server.start("Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
  if (!server.waitForStarted(waits::kStepMs)) return std::nullopt;
  QByteArray number;
  wait_until([&] {
    number += server.readAllStandardOutput();
    return number.contains('\n') || server.state() == QProcess::NotRunning;
  }, waits::kStartMs);
  if (!number.contains('\n')) return std::nullopt;
  return QStringLiteral(":%1").arg(QString::fromLatin1(number.trimmed()));
}

}  // namespace e2e
