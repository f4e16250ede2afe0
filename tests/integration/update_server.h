#pragma once
// A local update service for the updater's tests: an HTTPS server with a
// throwaway CA that also answers CONNECT, so the program reaches it under its
// real host names through https_proxy. Keys and packages are made with the
// real minisign and tar tools.

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace it {

// What the server answers for one path.
struct Route {
  enum class Mode {
    Normal,        // Content-Length and the whole body
    NoLength,      // no Content-Length: the body comes in chunks
    Truncate,      // Content-Length of the whole body, half of it, then the connection closes
    Stall,         // Content-Length of the whole body, half of it, then nothing more
    TruncateNoLength,  // in chunks, half of it, then the connection closes without the last chunk
    Silent,        // nothing at all; the connection stays open
    TruncateUnframed,  // neither length nor chunks: half of it, then the connection closes, as if that were the end
  };
  using Headers = std::vector<std::pair<QByteArray, QByteArray>>;
  // Written as a brace list in the tables: what a list leaves out keeps its default.
  Route(int status = 200, QByteArray reason = "OK", QByteArray body = {}, QByteArray type = "application/json",
        Mode mode = Mode::Normal, Headers headers = {})
      : status(status), reason(std::move(reason)), body(std::move(body)), type(std::move(type)), mode(mode),
        headers(std::move(headers)) {}

  int status;
  QByteArray reason;
  QByteArray body;
  QByteArray type;
  Mode mode;
  Headers headers;  // more of the head, as given
};

struct SeenRequest {
  QByteArray method, path;
  std::map<QByteArray, QByteArray> headers;  // names in lower case
};

class UpdateServer : public QTcpServer {
 public:
  UpdateServer();
  ~UpdateServer() override;
  // Sends this process's requests for outside hosts through the server, and
  // puts its CA where SSL_CERT_FILE says. Changes no environment variable: the
  // engine's threads read them while they run.
  void use_as_proxy();
  void put(const QByteArray& path, Route route) { routes_[path] = std::move(route); }
  const std::vector<SeenRequest>& requests() const { return requests_; }
  void clear_requests() { requests_.clear(); }

 protected:
  void incomingConnection(qintptr fd) override;

 private:
  std::map<QByteArray, Route> routes_;
  std::vector<SeenRequest> requests_;
};

// Sends this process's requests for outside hosts through a proxy at this
// loopback port.
void route_through(quint16 port);

// The throwaway CA and the server's certificate, made once per process.
struct TestPki {
  QString ca_file;
  QSslKey key;
  QSslCertificate cert;
};
const TestPki& test_pki();

// A minisign key pair of the real tool.
struct SigningKey {
  QString dir;
  QString secret_file;
  std::string pubkey_b64;  // base64 of the public-key file, as the program keeps it
};
SigningKey make_signing_key(const QTemporaryDir& dir, const QString& name);
// The signature file's text, base64-encoded as a release description carries it.
std::string sign_file(const SigningKey& key, const QString& file, const QString& trusted_comment, bool legacy = false);

// Runs a program with arguments; its standard output, or nothing when it fails.
std::optional<QByteArray> run_tool(const QString& program, const QStringList& args);

// A release tree (RELEASE, bin/<exe> printing its version, share/...) packed as .tar.gz.
QString make_release_package(const QTemporaryDir& dir, const QString& name, const QString& version,
                             const QString& exe = "qel-desktop");
// The same tree unpacked at `root` (an installed program).
void make_release_tree(const QString& root, const QString& version, const QString& exe = "qel-desktop");
// RELEASE at `root`: the version, then every file under it.
void write_release(const QString& root, const QString& version);
QByteArray file_bytes(const QString& path);

}  // namespace it
