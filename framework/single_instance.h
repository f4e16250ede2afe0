#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace fw {

// One running instance per user: the first claim listens on a user-only
// local socket; a later process hands its arguments and working directory
// to it and is told to exit.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Callback = std::function<void(QStringList args, QString cwd)>;

  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // True: this process is the instance; `on_second` runs on the main thread
  // for each later start. False: another instance took this process's
  // arguments and working directory; the caller should exit with 0.
  bool claim(const QString& id, Callback on_second);

  // The local socket name for `id`: "<id>-<uid>", inside the user's runtime
  // folder when there is one.
  static QString server_name(const QString& id);

 private:
  bool hand_over(const QString& name);
  void on_new_connection();
  void deliver(const QByteArray& message);

  QLocalServer* server_ = nullptr;
  Callback on_second_;
};

}  // namespace fw
