#pragma once
// Desktop notifications and the launcher's count badge over the session bus
// (org.freedesktop.Notifications, com.canonical.Unity.LauncherEntry).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace fw {

struct ToastRequest {
  QString title;
  QString body;  // plain text: escaped where the server reads markup
  // A sound name of the desktop's sound theme; none for a silent notification.
  std::optional<QString> sound;
  // The caller's own number for this notification, handed back when it is clicked.
  std::uint64_t key = 0;
};

// The arguments of one Notify call, built from a request.
struct NotifyCall {
  QString app_name;
  uint replaces_id = 0;
  QString app_icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expire_timeout = -1;
};

// Escapes the three characters a notification server reads as markup. Only
// these: servers show any other entity as it is written.
QString escape_markup(const QString& text);

// Removes control characters (C0 and C1, DEL, bidirectional embeddings,
// overrides and isolates). `keep_line_breaks` keeps line feeds and tabs;
// otherwise they become blanks.
QString strip_controls(const QString& text, bool keep_line_breaks);

// Whether the session bus has a notification server or can start one: nothing
// when it has, else why not, as a D-Bus error name, ": " and its message. Asks
// the bus alone, never the server. Blocks for the answer; any thread.
std::optional<std::string> notification_server_missing();

class DesktopNotifier;

namespace detail {
// Receives the server's signals on the main thread.
class NotifierReceiver : public QObject {
  Q_OBJECT
 public:
  explicit NotifierReceiver(DesktopNotifier* owner) : owner_(owner) {}
 public slots:
  void actionInvoked(uint id, const QString& action_key);
  void notificationClosed(uint id, uint reason);
  void serverChanged();

 private:
  DesktopNotifier* owner_;
};
}  // namespace detail

// The toast service: hands notifications to the desktop's notification
// server under one application identity. Each carries a default action; when
// the user clicks one of ours, the activation handler runs (main thread) with
// the key of the request it was shown from.
class DesktopNotifier {
 public:
  // `desktop_id`: the installed .desktop file's name without ".desktop".
  DesktopNotifier(QString app_name, QString desktop_id, QString icon_name);
  ~DesktopNotifier();

  // `body_markup`: the server lists "body-markup" among its capabilities.
  NotifyCall notify_call(const ToastRequest& request, bool body_markup) const;

  // Returns at once; the call completes on the main thread. `on_done` runs
  // there once: with nothing when the server took the notification, with a
  // text when it cannot be reached or refuses.
  using DoneHandler = std::function<void(std::optional<std::string>)>;
  void show(const ToastRequest& request, DoneHandler on_done = {});

  using ActivationHandler = std::function<void(std::uint64_t key)>;
  void set_activation_handler(ActivationHandler handler);

  // The launcher's count: a number shows it, none hides it. Any thread.
  void set_launcher_count(std::optional<qint64> count);

  QString desktop_id() const { return desktop_id_; }

 private:
  friend class detail::NotifierReceiver;
  void show_on_main(const ToastRequest& request, DoneHandler on_done);
  void send(const ToastRequest& request, DoneHandler on_done, bool body_markup);
  bool ensure_connected(QString* error);
  void remember(uint id, std::uint64_t key);
  std::optional<std::uint64_t> key_of(uint id) const;
  void forget(uint id);

  const QString app_name_;
  const QString desktop_id_;
  const QString icon_name_;
  mutable std::mutex mutex_;
  ActivationHandler activation_handler_;
  // Ids the server gave our notifications, with their requests' keys: only
  // their clicks are ours. Bounded.
  std::deque<std::pair<uint, std::uint64_t>> ids_;
  detail::NotifierReceiver* receiver_ = nullptr;  // main thread only
  bool connected_ = false;
  // The server's "body-markup" capability, asked once per server (main thread
  // only). Notifications shown while the answer is awaited wait for it. Bounded.
  std::optional<bool> body_markup_;
  bool asking_ = false;
  std::deque<std::pair<ToastRequest, DoneHandler>> waiting_;
};

}  // namespace fw
