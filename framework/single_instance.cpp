#include "framework/single_instance.h"

#include "framework/log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fw {

namespace {

constexpr std::string_view kLogTarget = "single_instance";
constexpr int kConnectTimeoutMs = 1000;
constexpr int kWriteTimeoutMs = 3000;
// A first instance that holds the lock may still be starting up; give it this
// long to begin listening before deciding it does not answer.
constexpr int kHandOverPatienceMs = 5000;
// A hand-over message is a short argument list; anything bigger is dropped.
constexpr qint64 kMaxMessageBytes = 1 << 20;

QByteArray encode_message() {
  QJsonObject object{
      {QStringLiteral("args"), QJsonArray::fromStringList(QCoreApplication::arguments())},
      {QStringLiteral("cwd"), QDir::currentPath()},
  };
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// A folder that is ours alone: a real directory (not a link), owned by us,
// with no access for group or others.
bool private_dir(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fits_socket_address(const QString& path) {
  return QFile::encodeName(path).size() < static_cast<qsizetype>(sizeof(sockaddr_un::sun_path));
}

QString base_name(const QString& id) { return QStringLiteral("%1-%2").arg(id).arg(::getuid()); }

// The lock file is read by the lock before it is taken: anything but a regular
// file there (a named pipe would block that read for ever, a link would be
// followed) is removed first. False when it cannot be.
bool clear_lock_path(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode)) return false;
  return ::unlink(native.constData()) == 0;
}

}  // namespace

long long peer_uid(qintptr fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long long>(cred.uid);
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();  // removes the socket file
  if (lock_) lock_->unlock();
}

QString SingleInstance::private_folder(const QString& data_folder) {
  // The data folder is reached through the user's own home: links on the way
  // there are the user's, so the folder it resolves to is what must be private.
  if (data_folder.isEmpty()) return {};
  const QString real = QFileInfo(data_folder).canonicalFilePath();
  if (real.isEmpty() || !private_dir(real)) return {};
  return real;
}

SingleInstance::Address SingleInstance::address(const QString& id, const QString& data_folder) {
  const QString folder = private_folder(data_folder);
  if (folder.isEmpty()) return {};
  const QString path = QDir(folder).absoluteFilePath(base_name(id));
  Address out;
  out.lock = path + QStringLiteral(".lock");
  if (fits_socket_address(path)) {
    out.socket = path;
    return out;
  }
  // A deep data folder: a name of its own in the abstract namespace, so every
  // start on this folder meets at the same place whatever its environment.
  // Qt would put a relative name under the temp folder, which can differ.
  const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256);
  out.socket = QStringLiteral("/%1-%2").arg(base_name(id), QString::fromLatin1(digest.toHex().left(24)));
  out.abstract = true;
  return out;
}

SingleInstance::Claim SingleInstance::claim_instance(const QString& id, Callback on_second, const QString& data_folder) {
  const Address where = address(id, data_folder);
  if (where.lock.isEmpty()) {
    log_warn(kLogTarget, "the data folder is not private to this user: no single-instance guard");
    return Claim::NoGuard;
  }
  const QString& lock_path = where.lock;
  if (!clear_lock_path(lock_path)) {
    log_warn(kLogTarget, "something other than a lock file sits at " + lock_path.toStdString());
    return Claim::NoGuard;
  }

  auto lock = std::make_unique<QLockFile>(lock_path);
  // Held for the whole run: age never makes it stale, only a dead owner does.
  lock->setStaleLockTime(0);
  if (!lock->tryLock(0)) {
    if (lock->error() != QLockFile::LockFailedError) {
      log_warn(kLogTarget, "cannot take the single-instance lock");
      return Claim::NoGuard;
    }
    // Another instance owns the lock: hand over, waiting a little for one
    // that is still starting to listen.
    const QDeadlineTimer patience(kHandOverPatienceMs);
    while (true) {
      switch (hand_over(where)) {
        case HandOver::Done: return Claim::HandedOver;
        case HandOver::Refused: return Claim::Unanswered;
        case HandOver::NoServer: break;
      }
      if (patience.hasExpired() || lock->tryLock(100)) break;
    }
    if (!lock->isLocked()) {
      log_warn(kLogTarget, "another instance is running but does not answer");
      return Claim::Unanswered;
    }
  }
  lock_ = std::move(lock);

  // We own the lock, so whatever sits at the socket path is left over from an
  // instance that has ended.
  on_second_ = std::move(on_second);
  delete server_;
  server_ = new QLocalServer(this);
  // An abstract address has no file to guard: the peer's user is checked on
  // every connection instead, as it is for the file.
  server_->setSocketOptions(where.abstract ? QLocalServer::AbstractNamespaceOption : QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_new_connection);
  if (server_->listen(where.socket)) return Claim::First;
  if (!where.abstract) {
    QLocalServer::removeServer(where.socket);
    if (server_->listen(where.socket)) return Claim::First;
  }
  log_warn(kLogTarget, QStringLiteral("cannot listen on %1: %2; later starts will not reach this instance")
                           .arg(where.socket, server_->errorString())
                           .toStdString());
  return Claim::First;
}

SingleInstance::HandOver SingleInstance::hand_over(const Address& where) {
  QLocalSocket socket;
  if (where.abstract) socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
  socket.connectToServer(where.socket);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return HandOver::NoServer;
  // Our arguments go only to a process of our own user.
  if (peer_uid(socket.socketDescriptor()) != static_cast<long long>(::getuid())) {
    log_warn(kLogTarget, "the single-instance socket belongs to another user; not handing over");
    return HandOver::Refused;
  }
  const QByteArray message = encode_message();
  socket.write(message);
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(kWriteTimeoutMs)) break;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kWriteTimeoutMs);
  return HandOver::Done;
}

void SingleInstance::on_new_connection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Only our own user may hand us arguments.
    if (peer_uid(socket->socketDescriptor()) != static_cast<long long>(::getuid())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto buffer = std::make_shared<QByteArray>();
    auto done = std::make_shared<bool>(false);
    auto take = [this, socket, buffer, done] {
      if (*done) return;
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf('\n');
      const bool closed = socket->state() == QLocalSocket::UnconnectedState;
      if (end < 0 && !closed && buffer->size() <= kMaxMessageBytes) return;
      *done = true;
      if (buffer->size() <= kMaxMessageBytes) deliver(end < 0 ? *buffer : buffer->left(end));
      socket->disconnectFromServer();
    };
    connect(socket, &QLocalSocket::readyRead, this, take);
    connect(socket, &QLocalSocket::disconnected, this, take);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    take();  // data may have arrived before the signals were connected
  }
}

void SingleInstance::deliver(const QByteArray& message) {
  QJsonParseError parse_error{};
  const QJsonDocument doc = QJsonDocument::fromJson(message, &parse_error);
  if (!doc.isObject()) {
    log_warn(kLogTarget, "ignored a malformed message from a second instance");
    return;
  }
  const QJsonObject object = doc.object();
  QStringList args;
  for (const QJsonValue& v : object.value(QStringLiteral("args")).toArray()) args << v.toString();
  const QString cwd = object.value(QStringLiteral("cwd")).toString();
  if (!on_second_) return;
  QObject* app = QCoreApplication::instance();
  if (app && app->thread() != QThread::currentThread()) {
    QMetaObject::invokeMethod(app, [cb = on_second_, args, cwd] { cb(args, cwd); }, Qt::QueuedConnection);
    return;
  }
  on_second_(args, cwd);
}

}  // namespace fw
