#include "framework/notification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <algorithm>

#include "framework/app.h"

namespace fw {

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// Enough to recognise clicks on recent notifications; older ones are long gone from the screen.
constexpr std::size_t kRememberedIds = 64;

}  // namespace

QString escape_markup(const QString& text) { return text.toHtmlEscaped().replace('\'', "&#39;"); }

namespace detail {
void NotifierReceiver::actionInvoked(uint id, const QString& action_key) {
  if (action_key != "default" || !owner_->ours(id)) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(owner_->mutex_);
    handler = owner_->activation_handler_;
  }
  if (handler) handler();
}

void NotifierReceiver::notificationClosed(uint id, uint) { owner_->forget(id); }
}  // namespace detail

DesktopNotifier::DesktopNotifier(QString app_name, QString desktop_id, QString icon_name)
    : app_name_(std::move(app_name)), desktop_id_(std::move(desktop_id)), icon_name_(std::move(icon_name)) {}

DesktopNotifier::~DesktopNotifier() { delete receiver_; }

NotifyCall DesktopNotifier::notify_call(const ToastRequest& r) const {
  NotifyCall c;
  c.app_name = app_name_;
  c.app_icon = icon_name_;
  c.summary = r.title;
  c.body = escape_markup(r.body);
  // The default action is what a click on the notification invokes.
  c.actions = {"default", "Open"};
  c.hints["desktop-entry"] = desktop_id_;
  if (r.sound) c.hints["sound-name"] = *r.sound;
  return c;
}

void DesktopNotifier::set_activation_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  activation_handler_ = std::move(handler);
}

bool DesktopNotifier::ensure_connected(QString* error) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    *error = "no session bus: " + bus.lastError().message();
    return false;
  }
  if (!connected_) {
    receiver_ = new detail::NotifierReceiver(this);
    bus.connect(kService, kPath, kInterface, "ActionInvoked", receiver_, SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, "NotificationClosed", receiver_, SLOT(notificationClosed(uint, uint)));
    connected_ = true;
  }
  return true;
}

void DesktopNotifier::show(const ToastRequest& request, std::function<void(const std::string&)> on_error) {
  if (App::on_main_thread()) {
    show_on_main(request, std::move(on_error));
    return;
  }
  if (!qApp) return;
  QMetaObject::invokeMethod(
      qApp, [this, request, on_error = std::move(on_error)]() mutable { show_on_main(request, std::move(on_error)); },
      Qt::QueuedConnection);
}

void DesktopNotifier::show_on_main(const ToastRequest& request, std::function<void(const std::string&)> on_error) {
  QString error;
  if (!ensure_connected(&error)) {
    if (on_error) on_error(error.toStdString());
    return;
  }
  NotifyCall c = notify_call(request);
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  msg << c.app_name << c.replaces_id << c.app_icon << c.summary << c.body << c.actions << c.hints << c.expire_timeout;
  // Asynchronous: a slow or missing server never holds up the caller.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(msg), receiver_);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_,
                   [this, on_error = std::move(on_error)](QDBusPendingCallWatcher* w) {
                     QDBusPendingReply<uint> reply = *w;
                     if (reply.isError()) {
                       if (on_error) on_error((reply.error().name() + ": " + reply.error().message()).toStdString());
                     } else {
                       remember(reply.value());
                     }
                     w->deleteLater();
                   });
}

void DesktopNotifier::remember(uint id) {
  std::lock_guard lock(mutex_);
  ids_.push_back(id);
  while (ids_.size() > kRememberedIds) ids_.pop_front();
}

bool DesktopNotifier::ours(uint id) const {
  std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void DesktopNotifier::forget(uint id) {
  std::lock_guard lock(mutex_);
  ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
}

void DesktopNotifier::set_launcher_count(std::optional<qint64> count) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal("/", "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap props;
  props["count"] = count.value_or(0);
  props["count-visible"] = count.has_value();
  signal << "application://" + desktop_id_ + ".desktop" << props;
  bus.send(signal);
}

}  // namespace fw
