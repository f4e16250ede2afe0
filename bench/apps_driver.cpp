// Hosted apps: memory of the program with the four apps loaded from the fake
// provider against a bare Qt program with five QWebEngineViews on the same
// pages and profile kind (proportional set size of each process tree), and the
// time from open_app of an already loaded app to its page shown and drawn.
//
// Usage: bench_apps [runs]   (default 2 per side, alternating)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

#include "bench/bench_util.h"
#include "bench/devtools.h"

namespace {

using nlohmann::json;

constexpr const char* kApps[] = {"alvik", "belvi", "corra", "dessa"};
constexpr const char* kStartPaths[] = {"/home", "/dashboard", "/", "/app"};
// devtools_eval compares this exactly, with no trailing "*", so only the shell page itself
// matches.
constexpr const char* kShell = "qel://localhost/index.html";

// Runs a nested event loop for ms so that QProcess output and network replies keep arriving while
// the driver waits.
void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Checks pred before the clock, so a predicate already true returns at once; otherwise it polls
// about every 50 ms and gives up once more than timeout_ms has passed.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    if (clock.elapsed() > timeout_ms) return false;
    pump(50);
  }
  return true;
}

// Listening on port 0 makes the kernel pick an unused port. The server closes when s goes out of
// scope, which leaves the port for the child. Returns 0 when listen fails.
quint16 free_port() {
  QTcpServer s;
  return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

// Proportional set size of the process and all its descendants, in KiB.
long long tree_pss_kib(pid_t root) {
  // Maps each pid to its parent pid, as read from /proc/<pid>/stat.
  std::map<pid_t, pid_t> parent;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const pid_t pid = entry.toInt(&ok);
    if (!ok) continue;
    QFile stat("/proc/" + entry + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may hold spaces, so fields start two bytes after the last
    // ')': in ") S 4321 …" field 0 is the state and field 1 the parent pid.
    const qsizetype close = text.lastIndexOf(')');
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() > 1) parent[pid] = fields[1].toInt();
  }
  long long total = 0;
  for (const auto& [pid, ppid] : parent) {
    // Walks up the parents until it reaches root or a pid of 1 or less. A pid missing from the map
    // becomes 0 and ends the walk. Example: 500→400→300 (root) is counted, and 600→1 is not.
    pid_t p = pid;
    while (p > 1 && p != root) p = parent.count(p) ? parent[p] : 0;
    if (p != root) continue;
    // A process that has exited or can't be read is skipped.
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly)) continue;
    // Matches "Pss:" but not "Pss_Anon:", so file pages are included, unlike bench::tree_pss_kb.
    // The line "Pss:   12345 kB" adds 12345.
    for (const QByteArray& line : rollup.readAll().split('\n'))
      if (line.startsWith("Pss:")) total += line.mid(4).trimmed().split(' ').value(0).toLongLong();
  }
  return total;
}

// start() must succeed before environment(), because environment() installs the ca that start()
// sets.
struct Fixture {
  QTemporaryDir dir;
  QProcess provider;
  QString rules;
  QString source_dir = QStringLiteral(BENCH_SOURCE_DIR);

  bool start() {
    provider.start("/usr/bin/python3",
                   {source_dir + "/tests/e2e/provider/provider.py", "--dir", dir.filePath("provider")});
    QByteArray line;
    // The wait also ends if the provider exits. The read then finds no JSON object and start()
    // returns false.
    if (!wait_until([&] { return provider.canReadLine() || provider.state() == QProcess::NotRunning; }, 20000))
      return false;
    line = provider.readLine();
    const json ready = json::parse(line.toStdString(), nullptr, false);
    if (!ready.is_object()) return false;
    const QString to = QStringLiteral(" 127.0.0.1:%1").arg(ready.value("port", 0));
    // Sends every *.velkaro.com:443 name to the provider on loopback. Every other name fails to
    // resolve, except localhost.
    rules = "--host-resolver-rules=MAP *.velkaro.com:443" + to + ",MAP * ~NOTFOUND,EXCLUDE localhost";
    ca = QString::fromStdString(ready.value("ca", ""));
    return true;
  }

  // Fresh folders, and a home whose NSS database trusts the provider.
  QProcessEnvironment environment(const QString& name) {
    // Callers pass a new name for each run, such as "qel-0" or "floor-1", so each run starts with
    // empty folders.
    const QString home = dir.filePath(name);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"run", "data", "cache", "config", ".pki/nssdb"}) QDir().mkpath(home + "/" + sub);
    QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Creates an NSS database with no password, then adds the provider's CA as trusted for TLS
    // servers ("C,,").
    QProcess::execute("certutil", {"-N", "-d", "sql:" + home + "/.pki/nssdb", "--empty-password"});
    QProcess::execute("certutil", {"-A", "-d", "sql:" + home + "/.pki/nssdb", "-n", "ca", "-t", "C,,", "-i", ca});
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    return env;
  }

  // Path from the provider's ready line. It stays empty until start() succeeds.
  QString ca;
};

// A negative pid signals the whole process group. Children call setpgid(0, 0), so the group id is
// the child's pid, and the web engine's helpers are signalled too. SIGKILL follows if SIGTERM
// hasn't ended the child within 5 s.
void stop(QProcess& child) {
  ::kill(-static_cast<pid_t>(child.processId()), SIGTERM);
  if (!child.waitForFinished(5000)) {
    ::kill(-static_cast<pid_t>(child.processId()), SIGKILL);
    child.waitForFinished(5000);
  }
}

// Memory once settled: the floor program with the same pages.
long long floor_run(Fixture& f, int n) {
  QProcess child;
  QProcessEnvironment env = f.environment(QStringLiteral("floor-%1").arg(n));
  // The port is set to match the program's environment, although the driver never connects to it
  // here.
  env.insert("QTWEBENGINE_REMOTE_DEBUGGING", QString::number(free_port()));  // as the program has it
  child.setProcessEnvironment(env);
  child.setChildProcessModifier([] { ::setpgid(0, 0); });
  QStringList args;
  for (int i = 0; i < 4; ++i) args << QStringLiteral("https://%1.velkaro.com%2").arg(kApps[i], kStartPaths[i]);
  args << "--webEngineArgs" << f.rules;
  child.start(BENCH_FLOOR_APPS, args);
  // Exiting also ends the wait, so the second state check tells a crash apart from "ready".
  if (!wait_until([&] { return child.readAllStandardOutput().contains("ready") || child.state() == QProcess::NotRunning; },
                  60000) ||
      child.state() == QProcess::NotRunning) {
    std::fprintf(stderr, "floor: not ready\n%s\n", child.readAllStandardError().right(3000).constData());
    stop(child);
    return -1;
  }
  pump(3000);  // settle
  const long long kib = tree_pss_kib(static_cast<pid_t>(child.processId()));
  stop(child);
  return kib;
}

// Memory of the program with the four apps open and loaded; switch times added to switches.
long long qel_run(Fixture& f, int n, std::vector<double>* switches) {
  QProcess child;
  QProcessEnvironment env = f.environment(QStringLiteral("qel-%1").arg(n));
  const quint16 port = free_port();
  env.insert("QTWEBENGINE_REMOTE_DEBUGGING", QString::number(port));
  child.setProcessEnvironment(env);
  child.setChildProcessModifier([] { ::setpgid(0, 0); });
  child.start(BENCH_QEL_BINARY, {"--webEngineArgs", f.rules});
  const auto shell = [&](const std::string& js) { return bench::devtools_eval(port, kShell, js); };
  // Until the program listens, devtools_eval returns none, which never equals json(true).
  if (!wait_until([&] { return shell("!!window.__webview__ && document.readyState === 'complete'") == json(true); },
                  60000)) {
    std::fprintf(stderr, "qel: no shell page\n");
    stop(child);
    return -1;
  }
  shell(R"((async () => { window.__loaded = {};
    await window.__webview__.listen('qel://loaded', e => { window.__loaded[e.payload.key] = true; }); return true; })())");
  // Each call resolves when open_app returns, without waiting for the app to load.
  for (const char* key : kApps) shell(std::string("window.__webview__.invoke('open_app', {key: '") + key + "'}).then(() => true)");
  if (!wait_until([&] { return shell("Object.keys(window.__loaded).length") == json(4); }, 90000)) {
    std::fprintf(stderr, "qel: the apps did not all load\n");
    stop(child);
    return -1;
  }
  pump(3000);  // settle
  // Memory is read before the switching loop, so the switches don't affect it.
  const long long kib = tree_pss_kib(static_cast<pid_t>(child.processId()));

  // Switching between loaded apps: open_app from the shell page until the
  // app's page is visible and has drawn a frame.
  for (int i = 0; i < 4; ++i) {
    const std::string page = std::string("https://") + kApps[i] + ".velkaro.com/*";
    // When an app page becomes visible, it waits for the next animation frame and records the time
    // in wall-clock ms. The shell's t0 uses the same time base, so the two can be compared.
    bench::devtools_eval(port, page, R"((window.__shown = [], document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible')
        requestAnimationFrame(() => window.__shown.push(performance.timeOrigin + performance.now()));
    }), true))");
  }
  // Twenty switches cycle through the four apps, giving five per app.
  for (int i = 0; i < 20; ++i) {
    const char* key = kApps[i % 4];
    const std::string page = std::string("https://") + key + ".velkaro.com/*";
    // The length before opening, so that only an entry pushed by this switch counts.
    const std::optional<json> before = bench::devtools_eval(port, page, "window.__shown.length");
    const std::optional<json> t0 = shell(std::string("(() => { const t = performance.timeOrigin + performance.now();"
                                                     " return window.__webview__.invoke('open_app', {key: '") +
                                         key + "'}).then(() => t); })()");
    std::optional<json> t1;
    // If nothing appears within 5 s, t1 stays empty and this switch is left out.
    wait_until(
        [&] {
          std::optional<json> shown = bench::devtools_eval(port, page, "window.__shown");
          if (shown && before && shown->size() > before->get<size_t>()) t1 = shown->back();
          return t1.has_value();
        },
        5000);
    // Example: t0 = 1000.0 and t1 = 1016.7 give a 16.7 ms switch.
    if (t0 && t1) switches->push_back(t1->get<double>() - t0->get<double>());
  }
  stop(child);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // At least one run: a non-numeric argument makes atoi return 0, which becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  Fixture f;
  if (!f.start()) {
    std::fprintf(stderr, "the fake provider did not start\n");
    return 1;
  }
  std::vector<double> qel_mib, floor_mib, switches;
  // The two sides alternate within each run, and each run gets its own homes, numbered i.
  for (int i = 0; i < runs; ++i) {
    const long long q = qel_run(f, i, &switches);
    const long long fl = floor_run(f, i);
    // A failed run on either side ends the program with 1 and prints nothing.
    if (q < 0 || fl < 0) return 1;
    qel_mib.push_back(double(q) / 1024.0);
    floor_mib.push_back(double(fl) / 1024.0);
  }
  // Closing the provider's stdin lets it end; the driver waits up to 3 s.
  f.provider.closeWriteChannel();
  f.provider.waitForFinished(3000);

  std::printf("hosted apps: PSS of the process tree with the four apps loaded, %d runs per side (MiB)\n", runs);
  std::printf("  %-28s median %8.1f\n", "qel-desktop", bench::median(qel_mib));
  std::printf("  %-28s median %8.1f\n", "bare Qt, five QWebEngineViews", bench::median(floor_mib));
  std::printf("app switch: open_app of a loaded app to its page shown and drawn, %zu switches (ms)\n", switches.size());
  std::printf("  p50 %.1f  p95 %.1f\n", bench::percentile(switches, 50), bench::percentile(switches, 95));
  std::printf("switch_ms=%.1f p95=%.1f\n", bench::percentile(switches, 50), bench::percentile(switches, 95));
  // Ratio of medians: 900 MiB against 750 MiB prints 1.20.
  std::printf("apps_pss_ratio=%.2f\n", bench::median(qel_mib) / bench::median(floor_mib));
  // Exits with 1 when no switch could be timed.
  return switches.empty() ? 1 : 0;
}
