/*
 * A local TLS server that tests use as an HTTP proxy: each connection must open with a CONNECT
 * request in the clear, then switches to TLS with a server certificate signed by a CA generated
 * once per process. Each later request head is parsed, stored in requests_ and answered from
 * routes_ by exact path, with a delivery mode that can cut, stall or leave the body unframed.
 * route_through points a process-wide proxy factory at a port, and use_as_proxy also puts the CA
 * file where SSL_CERT_FILE names. The remaining helpers run openssl, minisign and tar to build
 * keys, signatures and release trees.
 */
#include "update_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QSslSocket>

#include <atomic>
#include <cstdlib>

namespace it {

namespace {

// Per-connection state, held by a shared_ptr so the readyRead handler keeps it across calls;
// buffer collects bytes until a whole request head has arrived.
struct Conn {
  QSslSocket* socket;
  QByteArray buffer;
  bool tunnelled = false;
};

void answer(QSslSocket* s, const Route& r) {
  if (r.mode == Route::Mode::Silent) return;
  QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " " + r.reason + "\r\n";
  head += "Content-Type: " + r.type + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  // TruncateUnframed sends neither a length nor chunking, so the client can find the body's end
  // only by the close; Truncate announces the full length but sends half.
  const bool chunked = r.mode == Route::Mode::NoLength || r.mode == Route::Mode::TruncateNoLength;
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  else if (r.mode != Route::Mode::TruncateUnframed) head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  s->write(head);
  switch (r.mode) {
    case Route::Mode::Normal:
      s->write(r.body);
      s->disconnectFromHost();
      break;
    case Route::Mode::NoLength:
    case Route::Mode::TruncateNoLength: {
      // Chunked: the client learns no total, and the body's end is its last chunk rather than a close that a
      // busy TLS layer can leave the client waiting for.
      const qsizetype end = r.mode == Route::Mode::NoLength ? r.body.size() : r.body.size() / 2;
      // For a 150 KiB NoLength body this writes chunks of 64 KiB, 64 KiB and 22 KiB, sizes in hex,
      // then the zero chunk; TruncateNoLength sends chunks for the first half and never the zero
      // chunk.
      for (qsizetype at = 0; at < end; at += 64 * 1024) {
        const QByteArray chunk = r.body.mid(at, std::min<qsizetype>(64 * 1024, end - at));
        s->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
      }
      if (r.mode == Route::Mode::NoLength) s->write("0\r\n\r\n");
      s->disconnectFromHost();
      break;
    }
    case Route::Mode::Truncate:
    case Route::Mode::TruncateUnframed:
      s->write(r.body.left(r.body.size() / 2));
      s->disconnectFromHost();
      break;
    // Half the body and no disconnect, so the socket stays open until the client closes it.
    case Route::Mode::Stall:
      s->write(r.body.left(r.body.size() / 2));
      break;  // left open; the client gives up
    case Route::Mode::Silent:
      break;
  }
}

}  // namespace

// Port 0 lets the system pick a free port, read back through serverPort().
UpdateServer::UpdateServer() { listen(QHostAddress::LocalHost, 0); }

UpdateServer::~UpdateServer() { close(); }

namespace {

// Outside hosts go through the proxy at `port`; loopback, servers that listen
// and the engine's own question (no host) go direct.
class ProxyFactory : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    const QString host = query.peerHostName();
    // A port of 0 means routing is off, so every query goes direct.
    const quint16 to = port.load();
    if (to == 0 || query.queryType() != QNetworkProxyQuery::UrlRequest || host.isEmpty() || host == "localhost" ||
        QHostAddress(host).isLoopback())
      return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", to)};
  }
  // Atomic because route_through writes it while network code may be calling queryProxy.
  static inline std::atomic<quint16> port{0};
};

}  // namespace

void route_through(quint16 port) {
  // Qt's proxy settings take a lock of their own: changing them is safe while other threads ask.
  static const bool installed = [] {
    QNetworkProxyFactory::setApplicationProxyFactory(new ProxyFactory);
    return true;
  }();
  (void)installed;
  ProxyFactory::port = port;
}

void UpdateServer::use_as_proxy() {
  route_through(serverPort());
  // The program trusts the file SSL_CERT_FILE names, set before any thread started: the CA goes there.
  const QString trusted = qEnvironmentVariable("SSL_CERT_FILE");
  // QFile::copy does not overwrite, so an existing file at that path is left as it is.
  if (!trusted.isEmpty() && !QFile::exists(trusted)) QFile::copy(test_pki().ca_file, trusted);
}

void UpdateServer::incomingConnection(qintptr fd) {
  auto* s = new QSslSocket(this);
  s->setSocketDescriptor(fd);
  // The first call to test_pki runs openssl and can take a while.
  s->setPrivateKey(test_pki().key);
  s->setLocalCertificate(test_pki().cert);
  auto conn = std::make_shared<Conn>(Conn{s, {}, false});
  // The socket deletes itself once disconnected; the handler's capture of conn keeps the buffer
  // alive until then.
  QObject::connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
  QObject::connect(s, &QSslSocket::readyRead, s, [this, conn] {
    conn->buffer += conn->socket->readAll();
    int end = conn->buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    QByteArray head = conn->buffer.left(end);
    conn->buffer.remove(0, end + 4);
    QList<QByteArray> lines = head.split('\n');
    QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    // The first head on a connection must be CONNECT, and anything else is dropped; after the 200
    // reply the TLS handshake starts, and later heads reach this handler already decrypted.
    if (!conn->tunnelled) {
      // Only the proxy's own request comes in the clear.
      conn->tunnelled = true;
      if (first.value(0) != "CONNECT") {
        conn->socket->disconnectFromHost();
        return;
      }
      conn->socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
      conn->socket->startServerEncryption();
      return;
    }
    SeenRequest req;
    req.method = first.value(0);
    req.path = first.value(1);
    // Header names are trimmed and lower-cased; a repeated name keeps its last value, and a line
    // whose colon is missing or first is skipped.
    for (int i = 1; i < lines.size(); ++i) {
      QByteArray line = lines[i];
      if (line.endsWith('\r')) line.chop(1);
      int colon = line.indexOf(':');
      if (colon > 0) req.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    requests_.push_back(req);
    // The lookup uses the request target exactly as sent, query string included.
    auto it = routes_.find(req.path);
    if (it == routes_.end()) answer(conn->socket, Route{404, "Not Found", "no such file", "text/plain"});
    else answer(conn->socket, it->second);
  });
}

std::optional<QByteArray> run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  // A run that hangs past 60 s, crashes or exits non-zero prints its stderr and yields nullopt.
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
    return std::nullopt;
  }
  return p.readAllStandardOutput();
}

// A missing or unreadable file gives empty bytes.
QByteArray file_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const TestPki& test_pki() {
  // Function statics build the PKI once per process, and the folder lives until exit, so later
  // calls reuse the same files.
  static QTemporaryDir dir;
  static TestPki pki = [] {
    TestPki p;
    const QString d = dir.path();
    auto ssl = [&](const QStringList& args) { run_tool("openssl", args); };
    ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-days", "2",
         "-subj", "/CN=QEL test CA"});
    ssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
         "/CN=api.velkaro.com"});
    QFile ext(d + "/ext.cnf");
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:api.velkaro.com,DNS:downloads.velkaro.com\n");
    ext.close();
    ssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key", "-CAcreateserial",
         "-out", d + "/server.crt", "-days", "2", "-extfile", d + "/ext.cnf"});
    p.ca_file = d + "/ca.crt";
    QFile kf(d + "/server.key");
    kf.open(QIODevice::ReadOnly);
    // The key is read as PEM from the file openssl wrote without a passphrase (-nodes).
    p.key = QSslKey(&kf, QSsl::Rsa);
    p.cert = QSslCertificate::fromPath(d + "/server.crt").value(0);
    return p;
  }();
  return pki;
}

SigningKey make_signing_key(const QTemporaryDir& dir, const QString& name) {
  SigningKey k;
  k.dir = dir.path();
  k.secret_file = dir.filePath(name + ".key");
  const QString pub = dir.filePath(name + ".pub");
  // -W writes a key without a password and -f overwrites an existing pair; the public key is the
  // whole .pub file in base64.
  run_tool("minisign", {"-G", "-W", "-f", "-p", pub, "-s", k.secret_file});
  k.pubkey_b64 = file_bytes(pub).toBase64().toStdString();
  return k;
}

std::string sign_file(const SigningKey& key, const QString& file, const QString& trusted_comment, bool legacy) {
  const QString sig = file + ".minisig";
  // The old signature is removed first, so a failed minisign run returns empty bytes rather than a
  // stale signature.
  QFile::remove(sig);
  QStringList args = {"-S", "-s", key.secret_file, "-m", file, "-x", sig, "-t", trusted_comment};
  if (legacy) args << "-l";
  run_tool("minisign", args);
  return file_bytes(sig).toBase64().toStdString();
}

void make_release_tree(const QString& root, const QString& version, const QString& exe) {
  // The tree is rebuilt from nothing, so files from an earlier call never end up in the manifest.
  QDir(root).removeRecursively();
  QDir().mkpath(root + "/bin");
  QDir().mkpath(root + "/share/applications");
  QFile bin(root + "/bin/" + exe);
  bin.open(QIODevice::WriteOnly);
  bin.write("#!/bin/sh\necho " + version.toUtf8() + "\n");
  bin.close();
  bin.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
  QFile desktop(root + "/share/applications/app.desktop");
  desktop.open(QIODevice::WriteOnly);
  desktop.write("[Desktop Entry]\nName=QEL " + version.toUtf8() + "\n");
  desktop.close();
  write_release(root, version);
}

void write_release(const QString& root, const QString& version) {
  QStringList files;
  // For version 2.0 with files bin/qel and share/applications/app.desktop, RELEASE reads "2.0",
  // then those two paths, each on its own line, sorted; hidden files are listed too, and RELEASE
  // itself is never listed.
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
  files.removeAll("RELEASE");
  files.sort();
  QFile marker(root + "/RELEASE");
  marker.open(QIODevice::WriteOnly);
  marker.write(version.toUtf8() + "\n");
  for (const QString& f : files) marker.write(f.toUtf8() + "\n");
}

QString make_release_package(const QTemporaryDir& dir, const QString& name, const QString& version, const QString& exe) {
  const QString tree = dir.filePath(name + "-tree");
  make_release_tree(tree, version, exe);
  const QString pkg = dir.filePath(name + ".tar.gz");
  // -C with "." archives the tree's contents, so entry paths begin with "./" rather than the tree
  // folder's name.
  run_tool("tar", {"-czf", pkg, "-C", tree, "."});
  return pkg;
}

}  // namespace it
