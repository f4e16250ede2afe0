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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>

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
// What an instance answers once it has taken a start.
constexpr char kTaken[] = "ok\n";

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

// The same test on an open folder, so what is locked is what was checked.
bool private_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The socket as this process reaches it: its path, or where that is too long
// for a socket address, the same file through the folder's descriptor, rather
// than a name in the abstract namespace, which any local user can see and take
// first.
QString socket_name(int folder_fd, const QString& socket) {
  if (fits_socket_address(socket)) return socket;
  return QStringLiteral("/proc/self/fd/%1/%2").arg(folder_fd).arg(QFileInfo(socket).fileName());
}

QString base_name(const QString& id) { return QStringLiteral("%1-%2").arg(id).arg(::getuid()); }

std::string errno_text() { return std::strerror(errno); }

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

// A live holder of the lock file: the lock file's owner also locks it with
// flock, which a dead process cannot hold.
bool lock_file_held(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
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
  if (server_) server_->close();  // removes the socket file, through the folder where it must
  if (lock_) lock_->unlock();
  if (folder_fd_ >= 0) ::close(folder_fd_);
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
  // Any local user can see and bind such a name: it is never trusted beyond
  // the peer check, and a start tries the folder's socket first.
  const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256);
  const QString fallback = QStringLiteral("/%1-%2").arg(base_name(id), QString::fromLatin1(digest.toHex().left(24)));
  return {path + QStringLiteral(".lock"), path, fallback};
}

SingleInstance::Claim SingleInstance::claim_instance(const QString& id, Callback on_second, const QString& data_folder) {
  const Address where = address(id, data_folder);
  if (where.socket.isEmpty()) {
    log_warn(kLogTarget, "the data folder is not private to this user: no single-instance guard");
    return Claim::NoGuard;
  }
  const QString folder = QFileInfo(where.socket).path();
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !private_fd(fd)) {
    log_warn(kLogTarget, "cannot open the data folder " + folder.toStdString() + (fd < 0 ? ": " + errno_text() : ""));
    if (fd >= 0) ::close(fd);
    return Claim::NoGuard;
  }
  const QString name = socket_name(fd, where.socket);

  // Another instance holds the guard: hand over, waiting a little for one
  // that is still starting to listen, and for one that is quitting to end.
  QDeadlineTimer patience(kHandOverPatienceMs);
  bool closed_unanswered = false;
  while (true) {
    const Guard guard = take_guard(fd, where);
    if (guard == Guard::Mine) break;
    std::optional<Claim> end;
    if (guard == Guard::Error) {
      end = Claim::NoGuard;
    } else {
      HandOver h = hand_over(name, false);
      if (h == HandOver::NoServer) {
        h = hand_over(where.fallback, true);
        // Someone else's process at the fallback name is no answer: wait on.
        if (h == HandOver::Refused) h = HandOver::NoServer;
      }
      switch (h) {
        case HandOver::Done: end = Claim::HandedOver; break;
        case HandOver::Refused: end = Claim::Unanswered; break;
        case HandOver::Silent:
          log_warn(kLogTarget, "another instance is running but does not answer");
          end = Claim::Unanswered;
          break;
        case HandOver::NotTaken:
          // Closed without an answer: an instance that has ended its quit,
          // whose guard is about to be free, or an earlier release, which
          // never answers. One that does so a second time is the latter, and
          // has taken the start.
          if (closed_unanswered) end = Claim::HandedOver;
          closed_unanswered = true;
          patience = QDeadlineTimer(kHandOverPatienceMs);
          break;
        case HandOver::NoServer:
          if (patience.hasExpired()) {
            log_warn(kLogTarget, "another instance is running but does not answer");
            end = Claim::Unanswered;
          }
          break;
      }
    }
    if (end) {
      ::close(fd);
      return *end;
    }
    QThread::msleep(100);
  }
  folder_fd_ = fd;

  on_second_ = std::move(on_second);
  delete server_;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_new_connection);
  // We hold the guard, so whatever sits at the socket path is left over from
  // an instance that has ended.
  QLocalServer::removeServer(name);
  if (server_->listen(name)) return Claim::First;
  const QString error = server_->errorString();
  server_->setSocketOptions(QLocalServer::AbstractNamespaceOption);
  if (server_->listen(where.fallback)) {
    log_warn(kLogTarget, QStringLiteral("cannot listen on %1: %2; listening on a name of the folder instead")
                             .arg(where.socket, error)
                             .toStdString());
    return Claim::First;
  }
  log_warn(kLogTarget, QStringLiteral("cannot listen on %1: %2; later starts will not reach this instance")
                           .arg(where.socket, error)
                           .toStdString());
  return Claim::First;
}

SingleInstance::Guard SingleInstance::take_guard(int folder_fd, const Address& where) {
  if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return Guard::Other;
    log_warn(kLogTarget, "cannot lock the data folder: " + errno_text());
    return Guard::Error;
  }
  // Earlier releases guard with the lock file alone: one may be running, or
  // start while this one runs. Where the file cannot be taken (a full disk, a
  // read-only folder, a stale one that cannot be cleared) the folder's lock
  // guards alone.
  if (!clear_lock_path(where.lock)) return Guard::Mine;
  auto lock = std::make_unique<QLockFile>(where.lock);
  // Held for the whole run: age never makes it stale, only a dead owner does.
  lock->setStaleLockTime(0);
  if (lock->tryLock(0)) {
    lock_ = std::move(lock);
    return Guard::Mine;
  }
  if (lock->error() == QLockFile::LockFailedError && lock_file_held(where.lock)) {
    ::flock(folder_fd, LOCK_UN);
    return Guard::Other;
  }
  return Guard::Mine;
}

SingleInstance::HandOver SingleInstance::hand_over(const QString& socket_name, bool abstract) {
  QLocalSocket socket;
  if (abstract) socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
  socket.connectToServer(socket_name);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return HandOver::NoServer;
  // Our arguments go only to a process of our own user.
  if (peer_uid(socket.socketDescriptor()) != static_cast<long long>(::getuid())) {
    if (!abstract) log_warn(kLogTarget, "the single-instance socket belongs to another user; not handing over");
    return HandOver::Refused;
  }
  const QByteArray message = encode_message();
  socket.write(message);
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(kWriteTimeoutMs)) break;
  // The instance answers once it has acted on the start. One that has begun
  // to quit leaves the call open until its guard goes, which ends the call.
  QByteArray reply;
  const QDeadlineTimer answer(kAnswerPatienceMs);
  while (!reply.contains('\n') && socket.state() == QLocalSocket::ConnectedState) {
    if (answer.hasExpired()) return HandOver::Silent;
    socket.waitForReadyRead(static_cast<int>(std::min<qint64>(answer.remainingTime(), 1000)));
    reply += socket.readAll();
  }
  reply += socket.readAll();
  socket.abort();
  return reply.startsWith(kTaken) ? HandOver::Done : HandOver::NotTaken;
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
      // Left open, unread: it ends with this instance's guard.
      if (*done || !taking_) return;
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf('\n');
      const bool closed = socket->state() == QLocalSocket::UnconnectedState;
      if (end < 0 && !closed && buffer->size() <= kMaxMessageBytes) return;
      *done = true;
      if (buffer->size() <= kMaxMessageBytes) deliver(end < 0 ? *buffer : buffer->left(end));
      // Taken, whatever it held: the start ends.
      if (!closed) socket->write(kTaken);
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
