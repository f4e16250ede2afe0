// The program updates itself: an installed older release finds a newer signed
// package on the (local) update service, installs it over its own tree and
// restarts into it; after a crash at any step of an update it still starts
// and updates again.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <optional>
#include <set>

#include "harness.h"
#include "tests/integration/update_server.h"

#if defined(QEL_OLD_RELEASE) && defined(QEL_NEW_RELEASE)

namespace e2e {
namespace {

using nlohmann::json;

constexpr const char* kCheckPath = "/desktop/update/linux/x86_64/";
constexpr const char* kPackagePath = "/qel/package.tar.gz";

// A release folder: root/bin/qel-desktop from `binary`, and root/RELEASE listing it.
bool make_tree(const QString& root, const QString& binary, const QString& version) {
  QDir(root).removeRecursively();
  if (!QDir().mkpath(root + "/bin")) return false;
  if (!QFile::copy(binary, root + "/bin/qel-desktop") ||
      !QFile::setPermissions(root + "/bin/qel-desktop", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
    return false;
  it::write_release(root, version);
  return true;
}

class SelfUpdate : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    work_ = home.root() + "/release";
    installed_ = work_ + "/installed/qel-desktop-0.2.1";
  }
  void TearDown() override { end_detached(); }
  // The restarted program runs on its own, outside the first one's process group; it goes before its folders.
  void end_detached() { QProcess::execute("pkill", {"-KILL", "-f", installed_ + "/bin/qel-desktop"}); }

  // Offers `version` of `binary` as a signed package, to a program running `from`.
  void offer(const QString& from, const QString& binary, const QString& version, it::Route::Mode mode = it::Route::Mode::Normal) {
    const QString tree = work_ + "/next-" + version;
    ASSERT_TRUE(make_tree(tree, binary, version));
    const QString package = work_ + "/qel-" + version + ".tar.gz";
    QFile::remove(package);
    ASSERT_TRUE(it::run_tool("tar", {"-czf", package, "-C", tree, "."}));
    it::SigningKey key{work_, QEL_RELEASE_KEY, QEL_RELEASE_PUBKEY};
    const std::string signature = it::sign_file(key, package, "version:" + version);
    ASSERT_FALSE(signature.empty()) << "minisign is needed";
    const json release = {{"version", version.toStdString()},
                          {"notes", "Faster start."},
                          {"pub_date", "2026-12-01T08:00:00Z"},
                          {"platforms",
                           {{"linux-x86_64",
                             {{"url", std::string("https://downloads.velkaro.com") + kPackagePath}, {"signature", signature}}}}}};
    server_.put(kCheckPath + from.toUtf8(), it::Route{200, "OK", QByteArray::fromStdString(release.dump())});
    server_.put(kPackagePath, it::Route{200, "OK", it::file_bytes(package), "application/octet-stream", mode});
    package_ = package;
  }

  void configure(Program& program) {
    program.set_binary(installed_ + "/bin/qel-desktop");
    // Its requests reach the local service under their real names, trusted through the test CA alone.
    program.set_env("https_proxy", "http://127.0.0.1:" + QString::number(server_.serverPort()));
    program.set_env("no_proxy", "");
    program.set_env("NO_PROXY", "");
    program.set_env("SSL_CERT_FILE", it::test_pki().ca_file);
  }

  // Checks, installs, and waits for the restarted program: the version it reports.
  std::string update_and_restart(Program& program, const std::string& expect_found) {
    Reply found = program.invoke("update_check", json::object());
    EXPECT_TRUE(found.ok) << found.error << program.diagnostics();
    EXPECT_EQ(found.value.value("version", ""), expect_found) << found.value.dump();
    // The install never answers: the program ends on the way and starts again.
    EXPECT_TRUE(program.eval("window.__webview__.invoke('update_install').catch(e => window.__installError = String(e)), true").ok);
    // (The service lives in this process: the wait keeps its loop turning.)
    if (!wait_until([&] { return !program.running(); }, 90000)) {
      ADD_FAILURE() << program.eval("window.__installError").value.dump() << program.diagnostics();
      return "";
    }
    // The new one listens where the old one did: it keeps the environment.
    // It is no child of the test's any more, so its page is what tells.
    Reply info;
    if (!wait_until([&] { return (info = program.invoke("shell_info", json::object())).ok; }, 60000)) {
      ADD_FAILURE() << info.error << program.diagnostics();
      return "";
    }
    return info.value.value("version", "");
  }

  // The programs that run from the installed folder's path, by process id.
  std::set<qint64> instances() const {
    const QByteArray exe = QFile::encodeName(installed_ + "/bin/qel-desktop");
    const QByteArray real = QFile::encodeName(QFileInfo(exe).canonicalFilePath());
    std::set<qint64> out;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      bool number = false;
      const qint64 pid = entry.toLongLong(&number);
      QFile cmdline("/proc/" + entry + "/cmdline");
      if (!number || !cmdline.open(QIODevice::ReadOnly)) continue;
      const QByteArray first = cmdline.readAll().split('\0').value(0);
      if (first == exe || first == real) out.insert(pid);
    }
    return out;
  }

  // The version the program's page reports, or why there is none.
  static std::string version_of(Program& program) {
    const Reply info = program.invoke("shell_info", json::object());
    if (!info.ok || !info.value.is_object()) return "no answer: " + info.error;
    return info.value.value("version", "");
  }

  QStringList beside() const {
    return QDir(work_ + "/installed").entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }

  Home home;
  it::UpdateServer server_;
  QString work_, installed_, package_;
};

TEST_F(SelfUpdate, AnOlderReleaseInstallsTheNewerOneAndRestartsIntoIt) {
  ASSERT_TRUE(make_tree(installed_, QEL_OLD_RELEASE, "0.2.1"));
  offer("0.2.1", QEL_NEW_RELEASE, "0.3.0");

  Program program(home);
  configure(program);
  ASSERT_TRUE(program.start());
  ASSERT_TRUE(program.wait_for_shell()) << program.diagnostics();
  EXPECT_EQ(program.invoke("shell_info", json::object()).value.value("version", ""), "0.2.1");
  EXPECT_EQ(update_and_restart(program, "0.3.0"), "0.3.0");
  EXPECT_TRUE(it::file_bytes(installed_ + "/RELEASE").startsWith("0.3.0\nbin/qel-desktop\n"));
  // Nothing of the old tree or the download is left beside the installed one.
  EXPECT_EQ(beside(), QStringList{"qel-desktop-0.2.1"});
}

// Starts of the installed program while an update installs: one that reaches
// the old release before the swap hands over to it; one started from the old
// release's file before the swap but taking the guard only once that release
// has quit, and one started after the swap, wait for it. Whoever then takes
// the guard first, that early start or the restarted program, the new release
// runs, once, and the other starts hand over to it.
TEST_F(SelfUpdate, AStartDuringTheInstallEndsWithTheNewReleaseRunningOnce) {
  const bool early_first[] = {true, false};
  for (const bool early : early_first) {
    SCOPED_TRACE(early ? "the early start takes the guard first" : "the restarted program takes the guard first");
    ASSERT_TRUE(make_tree(installed_, QEL_OLD_RELEASE, "0.2.1"));
    offer("0.2.1", QEL_NEW_RELEASE, "0.3.0");
    auto gate = [&](const char* name) { return work_ + "/gate-" + name; };
    auto close_gate = [&](const char* name) { return QFile(gate(name)).open(QIODevice::WriteOnly); };
    auto open_gate = [&](const char* name) { QFile::remove(gate(name)); };
    // A start held before it takes the guard.
    auto held_start = [&](Program& p, const char* name) {
      configure(p);
      p.set_env("LD_PRELOAD", QEL_FAIL_CALLS);
      p.set_env("QEL_TEST_HOLD_OPEN", QString(kAppId) + ":" + gate(name));
      ASSERT_TRUE(close_gate(name));
      ASSERT_TRUE(p.start());
      ASSERT_TRUE(wait_until([&] { return p.standard_output().contains("held: "); }, 60000)) << p.diagnostics();
    };

    Program old(home);
    configure(old);
    // The install stops as it makes its package; the program it restarts, before it takes the guard.
    old.set_env("LD_PRELOAD", QEL_FAIL_CALLS);
    old.set_env("QEL_TEST_HOLD_OPEN", ".qel-desktop-0.2.1.update-:" + gate("install") + ";" + kAppId + ":" + gate("restarted"));
    ASSERT_TRUE(old.start());
    ASSERT_TRUE(old.wait_for_shell()) << old.diagnostics();
    EXPECT_EQ(old.invoke("shell_info", json::object()).value.value("version", ""), "0.2.1");
    ASSERT_TRUE(old.invoke("update_check", json::object()).ok);
    ASSERT_TRUE(close_gate("install") && close_gate("restarted"));
    ASSERT_TRUE(old.eval("window.__webview__.invoke('update_install').catch(e => window.__installError = String(e)), true").ok);
    ASSERT_TRUE(wait_until([&] { return old.standard_output().contains("held: " + QFile::encodeName(work_)); }, 60000))
        << old.diagnostics();

    // Before the swap, while the old release runs.
    Program running(home);
    configure(running);
    ASSERT_TRUE(running.start());
    EXPECT_EQ(running.wait_for_exit(30000), 0) << running.diagnostics();
    // Before the swap, taking the guard after the old release has quit.
    Program before(home);
    held_start(before, "before");
    if (HasFatalFailure()) return;
    open_gate("install");
    ASSERT_TRUE(wait_until([&] { return old.standard_output().contains("update installed; restarting"); }, 90000))
        << old.eval("window.__installError").value.dump() << old.diagnostics();
    // After the swap, while the old release quits.
    Program after(home);
    held_start(after, "after");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return !old.running(); }, 60000)) << old.diagnostics();

    Program& winner = early ? before : old;  // the restarted program listens where the old one did
    open_gate(early ? "before" : "restarted");
    Reply info;
    ASSERT_TRUE(wait_until([&] { return (info = winner.invoke("shell_info", json::object())).ok; }, 60000))
        << info.error << winner.diagnostics();
    EXPECT_EQ(info.value.value("version", ""), "0.3.0") << winner.diagnostics();
    open_gate(early ? "restarted" : "before");
    open_gate("after");
    EXPECT_EQ(after.wait_for_exit(30000), 0) << after.diagnostics();
    if (!early) {
      EXPECT_EQ(before.wait_for_exit(30000), 0) << before.diagnostics();
    }
    // One instance is left: the one that took the guard.
    EXPECT_TRUE(wait_until([&] { return instances().size() == 1; }, 30000));
    if (early) {
      EXPECT_EQ(instances(), std::set<qint64>{before.pid()});
    }
    EXPECT_EQ(winner.invoke("shell_info", json::object()).value.value("version", ""), "0.3.0");
    EXPECT_TRUE(it::file_bytes(installed_ + "/RELEASE").startsWith("0.3.0\n"));
    EXPECT_EQ(beside(), QStringList{"qel-desktop-0.2.1"});
    end_detached();
    if (HasFatalFailure()) return;
  }
}

// A start from the old release's file that reaches its RELEASE file only
// once an update has swapped the folder for the new release (here the
// update's own steps, stopped right after the swap) runs the new release.
TEST_F(SelfUpdate, AStartThatReadsItsReleaseAfterTheSwapRunsTheNewRelease) {
  ASSERT_TRUE(make_tree(installed_, QEL_OLD_RELEASE, "0.2.1"));
  offer("0.2.1", QEL_NEW_RELEASE, "0.3.0");
  const QString gate = work_ + "/gate-release";
  ASSERT_TRUE(QFile(gate).open(QIODevice::WriteOnly));
  Program slow(home);
  configure(slow);
  slow.set_env("LD_PRELOAD", QEL_FAIL_CALLS);
  slow.set_env("QEL_TEST_HOLD_OPEN", installed_ + "/RELEASE:" + gate);
  ASSERT_TRUE(slow.start());
  ASSERT_TRUE(wait_until([&] { return slow.standard_output().contains("held: "); }, 60000))
      << "the start never read its RELEASE file\n" << slow.diagnostics();

  QProcess crash;
  crash.start(QEL_UPDATE_CRASH, {package_, installed_, "bin/qel-desktop", "swapped", "exchange"});
  ASSERT_TRUE(crash.waitForFinished(60000));
  ASSERT_EQ(crash.exitStatus(), QProcess::CrashExit) << crash.readAllStandardError().constData();
  ASSERT_TRUE(it::file_bytes(installed_ + "/RELEASE").startsWith("0.3.0\n"));
  QFile::remove(gate);

  ASSERT_TRUE(slow.wait_for_shell()) << slow.diagnostics();
  EXPECT_EQ(version_of(slow), "0.3.0") << slow.diagnostics();
  EXPECT_TRUE(slow.standard_output().contains("starting the release now installed")) << slow.diagnostics();
  EXPECT_EQ(beside(), QStringList{"qel-desktop-0.2.1"});
}

// A start that is itself the installed program runs on as it is, whatever
// its RELEASE file names: running "the installed release" would only start
// itself again, for ever. So does a start that cannot tell which file it runs.
TEST_F(SelfUpdate, AStartThatIsTheInstalledFileDoesNotRunItAgain) {
  struct Case {
    const char* name;
    bool unreadable_exe;
  } cases[] = {{"its RELEASE names another version", false}, {"it cannot read which file it runs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program is 0.2.1; its folder says 0.3.0 is installed.
    ASSERT_TRUE(make_tree(installed_, QEL_OLD_RELEASE, "0.3.0"));
    Program program(home);
    configure(program);
    if (c.unreadable_exe) {
      program.set_env("LD_PRELOAD", QEL_FAIL_CALLS);
      program.set_env("QEL_FAIL_STAT", "/proc/self/exe:" + QString::number(EACCES));
    }
    ASSERT_TRUE(program.start());
    // A start that runs itself again says so each time: twice is a loop.
    auto runs_again = [&] { return program.standard_output().count("starting the release now installed") >= 2; };
    ASSERT_TRUE(wait_until([&] { return runs_again() || program.invoke("shell_info", json::object()).ok; }, 90000))
        << program.diagnostics();
    EXPECT_FALSE(program.standard_output().contains("starting the release now installed")) << program.diagnostics();
    EXPECT_EQ(version_of(program), "0.2.1") << program.diagnostics();
    program.kill_now();
    end_detached();
    if (HasFatalFailure()) return;
  }
}

// Killed during the download, mid-extraction, before, between or after the
// swap (both ways of swapping), the program starts again from its own path,
// clears or finishes what was left, and a later update goes through.
TEST_F(SelfUpdate, AfterACrashAtAnyStepTheProgramStartsAndUpdatesAgain) {
  struct Case {
    const char* step;
    const char* swap;  // "exchange" or "files"; none: the program itself is killed
    const char* runs;  // the version that starts after the crash
    const char* tree;  // the release in its folder once it has started
  } cases[] = {
      {"download", nullptr, "0.2.1", "0.2.1"},    {"extract", "exchange", "0.2.1", "0.2.1"},
      {"staged", "exchange", "0.2.1", "0.2.1"},   {"swapped", "exchange", "0.3.0", "0.3.0"},
      {"extract", "files", "0.2.1", "0.2.1"},
      // Nothing moved yet: the old program starts, finishes the move, and runs the new one.
      {"committed", "files", "0.3.0", "0.3.0"},
      {"moving", "files", "0.3.0", "0.3.0"},      {"moved", "files", "0.3.0", "0.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + (c.swap ? c.swap : "program"));
    ASSERT_TRUE(make_tree(installed_, QEL_OLD_RELEASE, "0.2.1"));
    if (!c.swap) {
      // The package stops halfway; the program is killed while it waits for the rest.
      offer("0.2.1", QEL_NEW_RELEASE, "0.3.0", it::Route::Mode::Stall);
      Program doomed(home);
      configure(doomed);
      ASSERT_TRUE(doomed.start());
      ASSERT_TRUE(doomed.wait_for_shell()) << doomed.diagnostics();
      ASSERT_TRUE(doomed.invoke("update_check", json::object()).ok);
      ASSERT_TRUE(doomed.eval("window.__webview__.invoke('update_install').catch(e => window.__installError = String(e)), true").ok);
      auto downloading = [&] {
        QDirIterator it(work_ + "/installed", {".qel-desktop-0.2.1.update-*.pkg"}, QDir::Files | QDir::Hidden);
        return it.hasNext() && QFileInfo(it.next()).size() > 0;
      };
      ASSERT_TRUE(wait_until(downloading, 60000))
          << doomed.eval("window.__installError").value.dump() << beside().join(",").toStdString()
          << doomed.diagnostics();
      doomed.kill_now();
      offer("0.2.1", QEL_NEW_RELEASE, "0.3.0");
    } else {
      offer("0.2.1", QEL_NEW_RELEASE, "0.3.0");
      QProcess crash;
      crash.start(QEL_UPDATE_CRASH, {package_, installed_, "bin/qel-desktop", c.step, c.swap});
      ASSERT_TRUE(crash.waitForFinished(60000));
      ASSERT_EQ(crash.exitStatus(), QProcess::CrashExit) << crash.readAllStandardError().constData();
    }
    ASSERT_GT(beside().size(), 1);

    Program program(home);
    configure(program);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.wait_for_shell()) << program.diagnostics();
    EXPECT_EQ(program.invoke("shell_info", json::object()).value.value("version", ""), c.runs);
    EXPECT_EQ(beside(), QStringList{"qel-desktop-0.2.1"});
    EXPECT_TRUE(it::file_bytes(installed_ + "/RELEASE").startsWith(c.tree + QByteArray("\n")));

    // A later update: 0.3.0 from the old release, or the same program again as 0.3.1 from the new one.
    const std::string later = std::string(c.runs) == "0.2.1" ? "0.3.0" : "0.3.1";
    offer(c.runs, QEL_NEW_RELEASE, QString::fromStdString(later));
    EXPECT_EQ(update_and_restart(program, later), "0.3.0");
    EXPECT_TRUE(it::file_bytes(installed_ + "/RELEASE").startsWith(QByteArray::fromStdString(later) + "\n"));
    EXPECT_EQ(beside(), QStringList{"qel-desktop-0.2.1"});
    end_detached();
    if (HasFatalFailure()) return;
  }
}

// A start that finished moving in a newer release but cannot run it (here
// its program file lost its execute bits) runs on as it is, and is still the
// one instance: a later start hands over to it rather than running beside it.
TEST_F(SelfUpdate, ARunOnAfterTheNewReleaseCannotStartStillKeepsToOneInstance) {
  ASSERT_TRUE(make_tree(installed_, QEL_OLD_RELEASE, "0.2.1"));
  offer("0.2.1", QEL_NEW_RELEASE, "0.3.0");
  QProcess crash;
  crash.start(QEL_UPDATE_CRASH, {package_, installed_, "bin/qel-desktop", "committed", "files"});
  ASSERT_TRUE(crash.waitForFinished(60000));
  ASSERT_EQ(crash.exitStatus(), QProcess::CrashExit) << crash.readAllStandardError().constData();
  QDirIterator staged(work_ + "/installed", {".qel-desktop-0.2.1.update-??????"}, QDir::Dirs | QDir::Hidden);
  ASSERT_TRUE(staged.hasNext()) << beside().join(",").toStdString();
  ASSERT_TRUE(QFile::setPermissions(staged.next() + "/bin/qel-desktop", QFile::ReadOwner | QFile::WriteOwner));

  Program first(home);
  configure(first);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.wait_for_shell()) << first.diagnostics();
  ASSERT_TRUE(first.standard_output().contains("could not start the release now installed, so this one runs on"))
      << first.diagnostics();
  EXPECT_EQ(first.invoke("shell_info", json::object()).value.value("version", ""), "0.2.1");
  ASSERT_TRUE(first.request_close().ok);
  ASSERT_TRUE(first.wait_for_visibility("hidden")) << first.diagnostics();

  Program second(home);
  second.set_binary(QEL_NEW_RELEASE);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_for_exit(30000), 0) << second.diagnostics();
  EXPECT_TRUE(first.wait_for_visibility("visible", 20000)) << first.diagnostics();
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace e2e

#endif
