#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace fw {

// One running instance per user. The first claim takes a lock file and
// listens on a local socket, both in a folder only this user can reach; a
// later process hands its arguments and working directory to it and is told
// to exit. Both ends check that the other runs as the same user. Without such
// a folder the claim fails: the program never runs unguarded.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Callback = std::function<void(QStringList args, QString cwd)>;

  enum class Claim {
    First,    // this process is the instance
    HandedOver,  // the running instance took the arguments: exit with 0
    Unanswered,  // an instance holds the lock but does not answer: do not start
    NoGuard,     // no safe place for the lock: do not start
  };

  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // `on_second` runs on the main thread for each later start. `data_folder`:
  // the user's private data folder, where the guard goes when the runtime
  // folder cannot be used.
  Claim claim_instance(const QString& id, Callback on_second, const QString& data_folder = {});
  // True for First, false otherwise.
  bool claim(const QString& id, Callback on_second, const QString& data_folder = {}) {
    return claim_instance(id, std::move(on_second), data_folder) == Claim::First;
  }

  // The user-only folder of the socket and the lock: the runtime folder when
  // it is private to this user and short enough for a socket address, else
  // the data folder when it is private to this user (never a shared folder
  // such as the temp folder, where another user could come first). Empty when
  // neither can be used safely.
  static QString private_folder(const QString& id, const QString& data_folder = {});
  // The socket for `id`: "<folder>/<id>-<uid>".
  static QString server_name(const QString& id, const QString& data_folder = {});

 private:
  enum class HandOver { Done, NoServer, Refused };
  HandOver hand_over(const QString& name);
  void on_new_connection();
  void deliver(const QByteArray& message);

  QLocalServer* server_ = nullptr;
  std::unique_ptr<QLockFile> lock_;
  Callback on_second_;
};

// The user id of the process at the other end of a local socket, or -1.
long long peer_uid(qintptr socket_descriptor);

}  // namespace fw
