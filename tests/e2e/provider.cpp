/*
 * Runs the fake provider script as a child process for one test and reads its first output line as
 * a JSON ready message that gives the served port, the control port and the CA file. Unless told
 * not to, it then adds that CA to an NSS database under the home's root with certutil. The host
 * rules send the app hosts to the served port, while the provider's state and served requests are
 * read and changed over HTTP on the control port. Both ports stay zero until start succeeds, so
 * attach, control and the request queries depend on it.
 */
#include "provider.h"

#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>

namespace e2e {

namespace {

::testing::AssertionResult run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  // Merged channels put the tool's own messages into the failure text.
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  // A tool fails if it has not finished within kStepMs, crashed, or exited non-zero.
  if (!p.waitForFinished(waits::kStepMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
    return ::testing::AssertionFailure() << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                                         << p.readAll().toStdString() << p.errorString().toStdString();
  return ::testing::AssertionSuccess();
}

}  // namespace

Provider::Provider(const Home& home) : home_(home) {}

Provider::~Provider() {
  // Nothing to stop if the script never started or has already exited.
  if (process_.state() == QProcess::NotRunning) return;
  process_.closeWriteChannel();  // the script ends when its input closes
  // Waits 3 s for the script to end on its closed input, then kills it and waits up to 3 s more.
  if (!process_.waitForFinished(3000)) {
    process_.kill();
    process_.waitForFinished(3000);
  }
}

::testing::AssertionResult Provider::start(bool trust_ca) {
  const QString dir = QDir(home_.root()).filePath("provider");
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(QEL_SOURCE_DIR "/tests/e2e/provider/provider.py"), "--dir", dir});
  if (!process_.waitForStarted(waits::kStepMs))
    return ::testing::AssertionFailure() << "cannot start the provider: " << process_.errorString().toStdString();
  QByteArray line;
  if (!wait_until(
          [&] {
            // Polls every 20 ms; a script that exits without printing a line leaves `line` empty,
            // which counts as a failure.
            if (process_.canReadLine()) line = process_.readLine();
            return !line.isEmpty() || process_.state() == QProcess::NotRunning;
          },
          waits::kStartMs, 20) ||
      line.isEmpty())
    return ::testing::AssertionFailure() << "the provider did not start";
  // Parsing without exceptions turns bad JSON into a non-object value, so the raw line is reported
  // instead of throwing.
  const nlohmann::json ready = nlohmann::json::parse(line.toStdString(), nullptr, false);
  if (!ready.is_object()) return ::testing::AssertionFailure() << "provider said: " << line.toStdString();
  // A missing key leaves that port at 0.
  port_ = ready.value("port", 0);
  control_port_ = ready.value("control_port", 0);
  const QString ca = QString::fromStdString(ready.value("ca", std::string()));

  if (!trust_ca) return ::testing::AssertionSuccess();
  // Chromium reads the user's NSS database under $HOME, which is the home's root.
  const QString nssdb = QDir(home_.root()).filePath(".pki/nssdb");
  QDir().mkpath(nssdb);
  const QString db = "sql:" + nssdb;
  // The database is created only on the first trusting start in a home; later starts add to it.
  if (!QFile::exists(nssdb + "/cert9.db")) {
    if (auto r = run_tool("certutil", {"-N", "-d", db, "--empty-password"}); !r) return r;
  }
  return run_tool("certutil", {"-A", "-d", db, "-n", "QEL test CA", "-t", "C,,", "-i", ca});
}

QString Provider::host_rules() const {
  const QString to = QStringLiteral(" 127.0.0.1:%1").arg(port_);
  // Everything else fails to resolve: no test ever reaches a real host.
  return "--host-resolver-rules=MAP *.velkaro.com:443" + to + ",MAP accounts.google.com:443" + to +
         ",MAP www.example.org:443" + to + ",MAP * ~NOTFOUND,EXCLUDE localhost";
}

void Provider::attach(Program& program) const { program.add_args({"--webEngineArgs", host_rules()}); }

std::string Provider::url(const std::string& app, const std::string& path) {
  return "https://" + app + ".velkaro.com" + path;
}

std::optional<QByteArray> Provider::control(const QByteArray& verb, const QString& path, const QByteArray& body) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy::NoProxy);
  // NoProxy keeps proxy variables from routing loopback control calls elsewhere.
  QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(control_port_).arg(path)));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  // The 5 s transfer timeout makes sure `finished` fires, so the local event loop below always
  // ends.
  request.setTransferTimeout(5000);
  QNetworkReply* reply = nam.sendCustomRequest(request, verb, body);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  // deleteLater frees the reply only once an event loop runs again, so the reads below still see
  // it.
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) return std::nullopt;
  return reply->readAll();
}

::testing::AssertionResult Provider::set_state(const nlohmann::json& values) {
  // Any error-free reply counts as accepted; its body is ignored.
  if (control("POST", "/state", QByteArray::fromStdString(values.dump()))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the provider did not take the state";
}

nlohmann::json Provider::state() {
  std::optional<QByteArray> body = control("GET", "/state", {});
  // An unreachable provider or a non-object body reads as an empty object.
  if (!body) return nlohmann::json::object();
  nlohmann::json value = nlohmann::json::parse(body->toStdString(), nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

nlohmann::json Provider::requests() {
  std::optional<QByteArray> body = control("GET", "/requests", {});
  // Likewise, a failed or malformed list reads as an empty array.
  if (!body) return nlohmann::json::array();
  nlohmann::json list = nlohmann::json::parse(body->toStdString(), nullptr, false);
  return list.is_array() ? list : nlohmann::json::array();
}

::testing::AssertionResult Provider::wait_for_request(const std::function<bool(const nlohmann::json&)>& pred,
                                                      int timeout_ms) {
  nlohmann::json last;
  if (wait_until(
          [&] {
            // Keeps the latest list, so a timeout reports everything that was actually served.
            last = requests();
            for (const auto& r : last)
              if (pred(r)) return true;
            return false;
          },
          timeout_ms, 100))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no such request; served: " << last.dump();
}

}  // namespace e2e
