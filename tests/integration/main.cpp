#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/clock.h"
#include "harness.h"
#include "src/lib.h"

namespace {
fw::App* g_app = nullptr;
}

fw::App& it::app() { return *g_app; }

fw::VirtualClock& it::setup_clock() {
  static fw::VirtualClock clock;
  return clock;
}

// Every run gets its own home, so nothing carries over between tests or
// leaks into the user's folders; web views render offscreen.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QTemporaryDir home(QDir::tempPath() + "/qel-it-XXXXXX");
  for (const char* var : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    QString dir = home.path() + "/" + var;
    QDir().mkpath(dir);
    qputenv(var, dir.toUtf8());
  }
  QFile::setPermissions(home.path() + "/XDG_RUNTIME_DIR", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A recording stand-in for the system opener, found first on the PATH.
  const QString bin = home.path() + "/bin";
  QDir().mkpath(bin);
  const QString opener_log = home.path() + "/opened.txt";
  {
    QFile opener(bin + "/xdg-open");
    opener.open(QIODevice::WriteOnly);
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$QEL_IT_OPENER_LOG\"\n");
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  qputenv("QEL_IT_OPENER_LOG", opener_log.toUtf8());
  qputenv("PATH", (bin + ":" + qEnvironmentVariable("PATH")).toUtf8());
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // Where the update tests' server puts the CA the program is to trust: named now, while no other thread
  // runs to read the environment.
  qputenv("SSL_CERT_FILE", (home.path() + "/update-ca.crt").toUtf8());

  // A server that takes every connection and never answers: the kernel accepts them into the queue of a
  // socket nobody reads.
  int silent_port = 0;
  if (const int fd = ::socket(AF_INET, SOCK_STREAM, 0); fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      silent_port = ntohs(addr.sin_port);
  }
  // Pages only ever reach loopback: any other host fails to resolve, but for the silent one.
  std::vector<char*> args(argv, argv + argc);
  std::string engine_flag = "--webEngineArgs";
  std::string rules = "--host-resolver-rules=" +
                      (silent_port ? "MAP " + std::string(it::kSilentHost) + " 127.0.0.1:" + std::to_string(silent_port) + "," : "") +
                      "MAP * ~NOTFOUND,EXCLUDE localhost,EXCLUDE 127.0.0.1";
  args.push_back(engine_flag.data());
  args.push_back(rules.data());
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  g_app = qel::build_app(n, args.data());
  // The loops setup starts wait on a clock that only moves when a test says
  // so: tests work with views of their own, undisturbed.
  fw::set_clock(&it::setup_clock());
  auto setup_error = qel::setup(*g_app);
  fw::set_clock(nullptr);
  if (setup_error) {
    fprintf(stderr, "setup failed: %s\n", setup_error->c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  // _Exit skips every destructor: remove the run's folders by hand.
  home.remove();
  std::_Exit(rc);  // skip tearing the engine down: faster, and nothing is left to check
}
