#include "framework/single_instance.h"

#include "framework/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <sys/un.h>
#include <unistd.h>

namespace fw {

namespace {

constexpr std::string_view kLogTarget = "single_instance";
constexpr int kConnectTimeoutMs = 1000;
constexpr int kWriteTimeoutMs = 3000;
// A hand-over message is a short argument list; anything bigger is dropped.
constexpr qint64 kMaxMessageBytes = 1 << 20;

QByteArray encode_message() {
  QJsonObject object{
      {QStringLiteral("args"), QJsonArray::fromStringList(QCoreApplication::arguments())},
      {QStringLiteral("cwd"), QDir::currentPath()},
  };
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();  // removes the socket file
}

QString SingleInstance::server_name(const QString& id) {
  const QString base = QStringLiteral("%1-%2").arg(id).arg(::getuid());
  // The runtime folder belongs to the user alone; fall back to Qt's default
  // (the temp folder) when there is none or the path would not fit a socket
  // address.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) {
    const QString full = QDir(runtime).absoluteFilePath(base);
    if (QFile::encodeName(full).size() < static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) return full;
  }
  return base;
}

bool SingleInstance::claim(const QString& id, Callback on_second) {
  const QString name = server_name(id);
  if (hand_over(name)) return false;

  on_second_ = std::move(on_second);
  delete server_;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_new_connection);
  if (server_->listen(name)) return true;

  // Someone may have started listening since we tried; otherwise the socket
  // file was left behind by a crash.
  if (server_->serverError() == QAbstractSocket::AddressInUseError) {
    if (hand_over(name)) {
      delete server_;
      server_ = nullptr;
      return false;
    }
    QLocalServer::removeServer(name);
    if (server_->listen(name)) return true;
  }
  log_warn(kLogTarget, QStringLiteral("cannot listen on %1: %2; running without the single-instance guard")
                           .arg(name, server_->errorString())
                           .toStdString());
  return true;
}

bool SingleInstance::hand_over(const QString& name) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  const QByteArray message = encode_message();
  socket.write(message);
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(kWriteTimeoutMs)) break;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kWriteTimeoutMs);
  return true;
}

void SingleInstance::on_new_connection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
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
