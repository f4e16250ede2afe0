// The program updates itself: an installed older release finds a newer signed
// package on the (local) update service, installs it over its own tree and
// restarts into it.

#include <QDir>
#include <QFile>
#include <QProcess>

#include "harness.h"
#include "tests/integration/update_server.h"

#if defined(QEL_OLD_RELEASE) && defined(QEL_NEW_RELEASE)

namespace e2e {
namespace {

using nlohmann::json;

// root/bin/qel-desktop from `binary`, and root/RELEASE.
bool make_tree(const QString& root, const QString& binary, const QString& version) {
  if (!QDir().mkpath(root + "/bin")) return false;
  QFile marker(root + "/RELEASE");
  if (!marker.open(QIODevice::WriteOnly) || marker.write(version.toUtf8() + "\n") < 0) return false;
  marker.close();
  return QFile::copy(binary, root + "/bin/qel-desktop") &&
         QFile::setPermissions(root + "/bin/qel-desktop", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

class SelfUpdate : public ProgramTest {
 protected:
  void TearDown() override {
    // The restarted program runs on its own, outside the first one's process group; it goes before its folders.
    QProcess::execute("pkill", {"-KILL", "-f", installed_ + "/bin/qel-desktop"});
  }
  Home home;
  QString installed_;
};

TEST_F(SelfUpdate, AnOlderReleaseInstallsTheNewerOneAndRestartsIntoIt) {
  it::UpdateServer server;
  const QString work = home.root() + "/release";
  installed_ = work + "/installed/qel";
  ASSERT_TRUE(make_tree(installed_, QEL_OLD_RELEASE, "0.2.1"));
  ASSERT_TRUE(make_tree(work + "/next", QEL_NEW_RELEASE, "0.3.0"));
  const QString package = work + "/qel-0.3.0.tar.gz";
  ASSERT_TRUE(it::run_tool("tar", {"-czf", package, "-C", work + "/next", "."}));
  it::SigningKey key{work, QEL_RELEASE_KEY, QEL_RELEASE_PUBKEY};
  const std::string signature = it::sign_file(key, package, "version:0.3.0");
  ASSERT_FALSE(signature.empty()) << "minisign is needed";

  const json release = {{"version", "0.3.0"},
                        {"notes", "Faster start."},
                        {"pub_date", "2026-12-01T08:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", "https://downloads.velkaro.com/qel/0.3.0.tar.gz"}, {"signature", signature}}}}}};
  server.put("/desktop/update/linux/x86_64/0.2.1", it::Route{200, "OK", QByteArray::fromStdString(release.dump())});
  server.put("/qel/0.3.0.tar.gz", it::Route{200, "OK", it::file_bytes(package), "application/octet-stream"});

  Program program(home);
  program.set_binary(installed_ + "/bin/qel-desktop");
  // Its requests reach the local service under their real names, trusted through the test CA alone.
  program.set_env("https_proxy", "http://127.0.0.1:" + QString::number(server.serverPort()));
  program.set_env("no_proxy", "");
  program.set_env("NO_PROXY", "");
  program.set_env("SSL_CERT_FILE", it::test_pki().ca_file);
  ASSERT_TRUE(program.start());
  ASSERT_TRUE(program.wait_for_shell()) << program.diagnostics();
  EXPECT_EQ(program.invoke("shell_info", json::object()).value.value("version", ""), "0.2.1");

  Reply found = program.invoke("update_check", json::object());
  ASSERT_TRUE(found.ok) << found.error << program.diagnostics();
  EXPECT_EQ(found.value.value("version", ""), "0.3.0") << found.value.dump();

  // The install never answers: the program ends on the way and starts again.
  ASSERT_TRUE(program.eval("window.__webview__.invoke('update_install').catch(e => window.__installError = String(e)), true").ok);
  // (The service lives in this process: the wait keeps its loop turning.)
  ASSERT_TRUE(wait_until([&] { return !program.running(); }, 90000))
      << program.eval("window.__installError").value.dump() << program.diagnostics();
  // The new one listens where the old one did: it keeps the environment.
  // It is no child of the test's any more, so its page is what tells.
  Reply info;
  ASSERT_TRUE(wait_until([&] { return (info = program.invoke("shell_info", json::object())).ok; }, 60000))
      << info.error << program.diagnostics();
  EXPECT_EQ(info.value.value("version", ""), "0.3.0");
  EXPECT_EQ(it::file_bytes(installed_ + "/RELEASE"), "0.3.0\n");
  // Nothing of the old tree or the download is left beside the installed one.
  EXPECT_EQ(QDir(work + "/installed").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"qel"});
}

}  // namespace
}  // namespace e2e

#endif
