/*
 * Sends desktop notifications over the session bus and maps clicks on them back to the caller's
 * keys. show moves work to the main thread, where show_on_main subscribes to the server's signals,
 * asks once for the body-markup capability while holding requests in a bounded queue, and send
 * builds each Notify call. Accepted notifications record the server's id with the request's key in
 * ids_, which the receiver consults on clicks and prunes on close; mutex_ guards ids_ and the
 * activation handler.
 */
#include "framework/notification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <algorithm>
#include <utility>

#include "framework/app.h"
#include "framework/files.h"

namespace fw {

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// Enough to recognise clicks on recent notifications; older ones are long gone from the screen.
constexpr std::size_t kRememberedIds = 64;
// Notifications held while the server's capabilities are asked.
constexpr std::size_t kMaxWaiting = 32;

}  // namespace

QString escape_markup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'&') out += QLatin1String("&amp;");
    else if (c == u'<') out += QLatin1String("&lt;");
    else if (c == u'>') out += QLatin1String("&gt;");
    else out += c;
  }
  return out;
}

QString strip_controls(const QString& text, bool keep_line_breaks) {
  QString out;
  out.reserve(text.size());
  // Walks code points, so a character outside the Basic Multilingual Plane is kept whole; line
  // feed and tab are handled before hidden_char, so "a\nb" becomes "a b" when breaks are not kept.
  for (char32_t c : text.toUcs4()) {
    if (c == '\n' || c == '\t') {
      out += keep_line_breaks ? QChar(c) : QChar(u' ');
      continue;
    }
    if (hidden_char(c)) continue;
    out += QString::fromUcs4(&c, 1);
  }
  return out;
}

namespace detail {
void NotifierReceiver::actionInvoked(uint id, const QString& action_key) {
  // Only the default action that notify_call adds counts, and only for ids that remember recorded.
  if (action_key != "default") return;
  const std::optional<std::uint64_t> key = owner_->key_of(id);
  if (!key) return;
  DesktopNotifier::ActivationHandler handler;
  {
    std::lock_guard lock(owner_->mutex_);
    // The handler is copied under the lock and run after it is released, so one that calls
    // set_activation_handler does not block on the same mutex.
    handler = owner_->activation_handler_;
  }
  if (handler) handler(*key);
}

void NotifierReceiver::notificationClosed(uint id, uint) { owner_->forget(id); }

// Another server may read markup differently: ask the next one again.
void NotifierReceiver::serverChanged() { owner_->body_markup_.reset(); }
}  // namespace detail

DesktopNotifier::DesktopNotifier(QString app_name, QString desktop_id, QString icon_name)
    : app_name_(std::move(app_name)), desktop_id_(std::move(desktop_id)), icon_name_(std::move(icon_name)) {}

// Deleting the receiver also deletes the watchers parented to it, so their callbacks, which
// capture this, cannot run afterwards.
DesktopNotifier::~DesktopNotifier() { delete receiver_; }

NotifyCall DesktopNotifier::notify_call(const ToastRequest& r, bool body_markup) const {
  NotifyCall c;
  c.app_name = app_name_;
  c.app_icon = icon_name_;
  // The summary is plain text on every server.
  c.summary = strip_controls(r.title, false);
  const QString body = strip_controls(r.body, true);
  // Escaping comes after stripping: "x & y" goes out as "x &amp; y" to a markup server and
  // unchanged to others.
  c.body = body_markup ? escape_markup(body) : body;
  // The default action is what a click on the notification invokes.
  c.actions = {"default", "Open"};
  c.hints["desktop-entry"] = desktop_id_;
  if (r.sound) c.hints["sound-name"] = *r.sound;
  else c.hints["suppress-sound"] = true;
  return c;
}

void DesktopNotifier::set_activation_handler(ActivationHandler handler) {
  std::lock_guard lock(mutex_);
  activation_handler_ = std::move(handler);
}

bool DesktopNotifier::ensure_connected(QString* error) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    *error = "no session bus: " + bus.lastError().message();
    return false;
  }
  // The bus is checked on every call, but the subscriptions and the service watcher are made only
  // once.
  if (!connected_) {
    receiver_ = new detail::NotifierReceiver(this);
    bus.connect(kService, kPath, kInterface, "ActionInvoked", receiver_, SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, "NotificationClosed", receiver_, SLOT(notificationClosed(uint, uint)));
    auto* watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, receiver_);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, receiver_,
                     &detail::NotifierReceiver::serverChanged);
    connected_ = true;
  }
  return true;
}

void DesktopNotifier::show(const ToastRequest& request, DoneHandler on_done) {
  if (App::on_main_thread()) {
    show_on_main(request, std::move(on_done));
    return;
  }
  // With no application object the request is dropped and on_done never runs; the notifier must
  // outlive the queued call, which captures this.
  if (!qApp) return;
  QMetaObject::invokeMethod(
      qApp, [this, request, on_done = std::move(on_done)]() mutable { show_on_main(request, std::move(on_done)); },
      Qt::QueuedConnection);
}

void DesktopNotifier::show_on_main(const ToastRequest& request, DoneHandler on_done) {
  QString error;
  if (!ensure_connected(&error)) {
    if (on_done) on_done(error.toStdString());
    return;
  }
  if (body_markup_) {
    send(request, std::move(on_done), *body_markup_);
    return;
  }
  // With 32 already waiting, the oldest is told it failed and dropped, so the 33rd evicts the
  // first.
  if (waiting_.size() >= kMaxWaiting) {
    if (waiting_.front().second) waiting_.front().second("too many notifications wait for the notification server");
    waiting_.pop_front();
  }
  waiting_.emplace_back(request, std::move(on_done));
  // One capability query at a time; requests arriving meanwhile just join the queue.
  if (asking_) return;
  asking_ = true;
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(msg), receiver_);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QStringList> reply = *w;
    w->deleteLater();
    asking_ = false;
    // A failed query sends the queued notifications as plain text but leaves body_markup_ unset,
    // so the next show asks again.
    const bool markup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
    // No answer (no server yet): ask again next time; this time, plain text.
    if (!reply.isError()) body_markup_ = markup;
    auto waiting = std::exchange(waiting_, {});
    for (auto& [request, on_done] : waiting) send(request, std::move(on_done), markup);
  });
}

void DesktopNotifier::send(const ToastRequest& request, DoneHandler on_done, bool body_markup) {
  NotifyCall c = notify_call(request, body_markup);
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  // Arguments follow the Notify method's order; replaces_id 0 asks for a new notification and
  // expire_timeout -1 leaves the timeout to the server.
  msg << c.app_name << c.replaces_id << c.app_icon << c.summary << c.body << c.actions << c.hints << c.expire_timeout;
  // Asynchronous: a slow or missing server never holds up the caller.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(msg), receiver_);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_,
                   [this, key = request.key, on_done = std::move(on_done)](QDBusPendingCallWatcher* w) {
                     QDBusPendingReply<uint> reply = *w;
                     w->deleteLater();
                     if (reply.isError()) {
                       if (on_done) on_done((reply.error().name() + ": " + reply.error().message()).toStdString());
                       return;
                     }
                     // Only a notification the server accepted gets its id recorded, so only its
                     // click can reach the activation handler.
                     remember(reply.value(), key);
                     if (on_done) on_done(std::nullopt);
                   });
}

void DesktopNotifier::remember(uint id, std::uint64_t key) {
  std::lock_guard lock(mutex_);
  // A server may hand out an id again once its notification has gone: the newest holder is the one shown.
  ids_.erase(std::remove_if(ids_.begin(), ids_.end(), [id](const auto& e) { return e.first == id; }), ids_.end());
  // The newest id goes to the back; beyond 64 the oldest at the front are dropped.
  ids_.emplace_back(id, key);
  while (ids_.size() > kRememberedIds) ids_.pop_front();
}

std::optional<std::uint64_t> DesktopNotifier::key_of(uint id) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(ids_.begin(), ids_.end(), [id](const auto& e) { return e.first == id; });
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void DesktopNotifier::forget(uint id) {
  std::lock_guard lock(mutex_);
  ids_.erase(std::remove_if(ids_.begin(), ids_.end(), [id](const auto& e) { return e.first == id; }), ids_.end());
}

void DesktopNotifier::set_launcher_count(std::optional<qint64> count) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal("/", "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap props;
  // None sends count 0 with count-visible false, which hides the badge; 5 sends 5 with
  // count-visible true.
  props["count"] = count.value_or(0);
  props["count-visible"] = count.has_value();
  signal << "application://" + desktop_id_ + ".desktop" << props;
  bus.send(signal);
}

std::optional<std::string> notification_server_missing() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return "no session bus: " + bus.lastError().message().toStdString();
  // The bus's own answers: a server that is busy or slow is still there.
  auto ask = [&bus](const char* method, QDBusMessage* reply, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", method);
    call.setArguments(args);
    *reply = bus.call(call, QDBus::Block, 5000);
    return reply->type() == QDBusMessage::ReplyMessage && !reply->arguments().isEmpty();
  };
  auto failure = [](const QDBusMessage& reply) {
    return (reply.errorName() + ": " + reply.errorMessage()).toStdString();
  };
  QDBusMessage reply;
  if (!ask("NameHasOwner", &reply, {QString(kService)})) return failure(reply);
  // A current owner means a server runs; failing that, a name the bus can activate from a service
  // file also counts.
  if (reply.arguments().front().toBool()) return std::nullopt;
  if (!ask("ListActivatableNames", &reply, {})) return failure(reply);
  if (reply.arguments().front().toStringList().contains(kService)) return std::nullopt;
  return std::string("org.freedesktop.DBus.Error.ServiceUnknown: nothing owns ") + kService +
         " and no service file starts it";
}

}  // namespace fw
