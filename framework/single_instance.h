#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace fw {

// One running instance per data folder. The first claim locks the data
// folder itself (a lock that needs no free space, no write access, and goes
// with the process) and listens on a local socket in that folder, which only
// this user can reach; a later process, whatever its environment, finds both
// from the same data folder, hands its arguments and working directory over
// and is told to exit once the instance answers that it took them. An
// instance that has begun to quit takes none: the later start waits for the
// guard and runs itself. Both ends check that the other runs as the same user.
// Without a private data folder the claim fails: the program never runs
// unguarded.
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
  // the user's private data folder, which the guard keeps to one instance.
  Claim claim_instance(const QString& id, Callback on_second, const QString& data_folder);
  // True for First, false otherwise.
  bool claim(const QString& id, Callback on_second, const QString& data_folder) {
    return claim_instance(id, std::move(on_second), data_folder) == Claim::First;
  }

  // This instance has begun to quit: later starts are no longer taken. Their
  // calls stay open until the guard goes with this object (or the process),
  // which tells them to take it. Any thread.
  void stop_taking() { taking_ = false; }

  // How long a later start waits for an instance that holds the guard to take
  // its hand-over or to end: a quit on a stalled disk takes long, a hung
  // instance must not keep a start waiting without word for ever.
  static constexpr int kAnswerPatienceMs = 120000;

  // The data folder as it resolves, when it is a folder of this user's alone
  // (never one another user could reach or have made); else empty.
  static QString private_folder(const QString& data_folder);

  // Where the guard of `data_folder` lives: the socket "<folder>/<id>-<uid>"
  // (reached through the folder's descriptor where that path is too long for a
  // socket address), and the lock file "<folder>/<id>-<uid>.lock" that earlier
  // releases guard with, and which is still taken where it can be, so that
  // they and this one find each other. Only where no socket can be made in the
  // folder (a read-only one) does the instance listen on `fallback`, a name in
  // the abstract namespace derived from the folder. Empty when the folder is
  // not private.
  struct Address {
    QString lock;
    QString socket;
    QString fallback;
  };
  static Address address(const QString& id, const QString& data_folder);

 private:
  enum class Guard { Mine, Other, Error };
  Guard take_guard(int folder_fd, const Address& where);
  enum class HandOver { Done, NoServer, Refused, NotTaken, Silent };
  HandOver hand_over(const QString& socket_name, bool abstract);
  void on_new_connection();
  void deliver(const QByteArray& message);

  QLocalServer* server_ = nullptr;
  // Open for the whole run: its lock is the guard, and the socket's short name goes through it.
  int folder_fd_ = -1;
  std::unique_ptr<QLockFile> lock_;
  Callback on_second_;
  std::atomic<bool> taking_{true};
};

// The user id of the process at the other end of a local socket, or -1.
long long peer_uid(qintptr socket_descriptor);

}  // namespace fw
