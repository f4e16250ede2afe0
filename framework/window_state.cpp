/*
 * Keeps per-window geometry and state in a JSON file keyed by window label. The keeper loads the
 * file at construction, dropping denied labels. capture() records a live widget's state, and
 * restore() turns a saved state into a RestorePlan through plan_restore() and applies it. save()
 * and save_later() write serialize_window_states() output. A shared OnDisk record, guarded by its
 * mutex, holds the bytes the file is believed to hold, so save_later() can skip unchanged writes
 * and the writer callback can clear the record after a failure.
 */
#include "framework/window_state.h"

#include "framework/files.h"
#include "framework/json.h"
#include "framework/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <limits>

namespace fw {

namespace {

constexpr std::string_view kLogTarget = "window_state";

// Leaves `out` untouched when the key is absent, not an integer, or outside int's range; e.g.
// 5000000000 keeps the caller's default.
void read_int(const nlohmann::json& object, const char* key, int& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return;
  const auto value = it->get<std::int64_t>();
  if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
    out = static_cast<int>(value);
}

// Same contract for booleans: a missing or non-boolean value keeps the default.
void read_bool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

// On a syntax error `error` gets parse_json's cause. Each object member becomes one entry starting
// from WindowState's defaults, so {"width":800} yields width 800, height 0, visible true.
std::optional<WindowStates> parse_window_states(const QByteArray& text, QString* error) {
  std::string cause;
  std::optional<nlohmann::json> parsed =
      parse_json(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), &cause);
  if (!parsed) {
    if (error) *error = QString::fromStdString(cause);
    return std::nullopt;
  }
  nlohmann::json& root = *parsed;
  if (!root.is_object()) {
    if (error) *error = QStringLiteral("not a JSON object");
    return std::nullopt;
  }
  WindowStates states;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const nlohmann::json& entry = it.value();
    if (!entry.is_object()) continue;
    WindowState s;
    read_int(entry, "width", s.width);
    read_int(entry, "height", s.height);
    read_int(entry, "x", s.x);
    read_int(entry, "y", s.y);
    read_bool(entry, "maximized", s.maximized);
    read_bool(entry, "visible", s.visible);
    read_bool(entry, "decorated", s.decorated);
    read_bool(entry, "fullscreen", s.fullscreen);
    // Only unsigned integers are taken, masked to kStateAll so unknown bits drop: 127 becomes 63;
    // a negative value keeps the default.
    if (auto f = entry.find("flags"); f != entry.end() && f->is_number_unsigned())
      s.flags = static_cast<unsigned>(f->get<std::uint64_t>() & kStateAll);
    states.emplace(QString::fromStdString(it.key()), s);
  }
  return states;
}

QByteArray serialize_window_states(const WindowStates& states) {
  nlohmann::json root = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    root[label.toStdString()] = {
        {"width", s.width},         {"height", s.height},         {"x", s.x},
        {"y", s.y},                 {"maximized", s.maximized},   {"visible", s.visible},
        {"decorated", s.decorated}, {"fullscreen", s.fullscreen}, {"flags", s.flags},
    };
  }
  return pretty_json(root);
}

// `flags` arrives already intersected by restore(). Size needs both dimensions positive: saved
// 0x600 with kStateSize sets no size.
RestorePlan plan_restore(const WindowState& saved, unsigned flags, bool position_on_screen, bool window_decorated) {
  RestorePlan plan;
  if ((flags & kStateSize) && saved.width > 0 && saved.height > 0)
    plan.size = QSize(saved.width, saved.height);
  if ((flags & kStatePosition) && position_on_screen)
    plan.position = QPoint(saved.x, saved.y);
  plan.maximize = (flags & kStateMaximized) && saved.maximized;
  plan.fullscreen = (flags & kStateFullscreen) && saved.fullscreen;
  // A window hidden at quit (e.g. in the tray) must still come back shown.
  plan.show = (flags & kStateVisible) != 0;
  // A frame is only ever removed, never added back.
  plan.remove_frame = (flags & kStateDecorations) && !saved.decorated && window_decorated;
  return plan;
}

// Without a QGuiApplication there are no screens to ask, so the point counts as off-screen and
// restore() skips the position.
bool position_on_connected_screen(QPoint position) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  for (const QScreen* screen : QGuiApplication::screens())
    if (screen->geometry().contains(position)) return true;
  return false;
}

// flags outside kStateAll are masked off. A missing file is a normal first start; an unreadable or
// unparsable one is logged and the keeper starts empty.
WindowStateKeeper::WindowStateKeeper(QString folder, std::set<QString> deny, unsigned flags,
                                     const QString& file_name)
    : path_(QDir(folder).absoluteFilePath(file_name)),
      deny_(std::move(deny)),
      flags_(flags & kStateAll) {
  QByteArray bytes;
  QString error;
  switch (read_regular_file(path_, &bytes, &error, false)) {
    case ReadResult::Missing: return;
    case ReadResult::Failed:
      log_warn(kLogTarget, QStringLiteral("cannot read %1: %2").arg(path_, error).toStdString());
      return;
    case ReadResult::Ok: break;
  }
  std::optional<WindowStates> loaded = parse_window_states(bytes, &error);
  if (!loaded) {
    // Start with no state; the damaged file stays until a save replaces it.
    log_warn(kLogTarget, QStringLiteral("cannot parse %1: %2").arg(path_, error).toStdString());
    return;
  }
  for (auto& [label, s] : *loaded)
    if (!denied(label)) states_.emplace(label, s);
  // on_disk_ is set only when the kept states re-serialise to the exact file bytes. If a label was
  // dropped or formatting differs, it stays empty and the first save_later() rewrites the file.
  if (serialize_window_states(states_) == bytes) on_disk_->bytes = bytes;
}

std::optional<WindowState> WindowStateKeeper::state(const QString& label) const {
  if (denied(label)) return std::nullopt;
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void WindowStateKeeper::set_state(const QString& label, const WindowState& state) {
  if (!denied(label)) states_[label] = state;
}

// Returns false without touching the window when it is null or has no state; otherwise returns the
// plan's show flag for the caller to act on.
bool WindowStateKeeper::restore(const QString& label, QWidget* window) const {
  if (!window) return false;
  const std::optional<WindowState> saved = state(label);
  if (!saved) return false;
  // Only parts both this keeper and the saved entry kept are restored: keeper 63 with saved 3
  // restores size and position only.
  const unsigned flags = flags_ & saved->flags;
  const bool decorated = !window->windowFlags().testFlag(Qt::FramelessWindowHint);
  const RestorePlan plan =
      plan_restore(*saved, flags, position_on_connected_screen(QPoint(saved->x, saved->y)), decorated);

  if (plan.remove_frame) window->setWindowFlag(Qt::FramelessWindowHint, true);
  // Normal geometry first, so un-maximising later returns to it.
  if (plan.position)
    window->setGeometry(QRect(*plan.position, plan.size.value_or(window->size())));
  else if (plan.size)
    window->resize(*plan.size);
  // Maximised and full-screen bits are only added, never cleared, and setWindowState runs only
  // when that changes something.
  Qt::WindowStates states = window->windowState();
  if (plan.maximize) states |= Qt::WindowMaximized;
  if (plan.fullscreen) states |= Qt::WindowFullScreen;
  if (states != window->windowState()) window->setWindowState(states);
  return plan.show;
}

// Starts from the existing entry, so parts outside flags_ keep their saved values. A maximised or
// full-screen window records its normal geometry, so restore() can set it before maximising again.
void WindowStateKeeper::capture(const QString& label, const QWidget* window, std::optional<bool> kept_fullscreen) {
  if (!window || denied(label)) return;
  WindowState s = state(label).value_or(WindowState{});
  const bool maximized = window->isMaximized();
  const bool fullscreen = window->isFullScreen();
  QRect normal = (maximized || fullscreen) ? window->normalGeometry() : window->geometry();
  if (normal.isEmpty()) normal = QRect(s.x, s.y, s.width, s.height);  // never shown un-maximised
  if (flags_ & kStateSize) {
    s.width = normal.width();
    s.height = normal.height();
  }
  if (flags_ & kStatePosition) {
    s.x = normal.x();
    s.y = normal.y();
  }
  if (flags_ & kStateMaximized) s.maximized = maximized;
  if (flags_ & kStateVisible) s.visible = window->isVisible();
  if (flags_ & kStateDecorations) s.decorated = !window->windowFlags().testFlag(Qt::FramelessWindowHint);
  if (flags_ & kStateFullscreen) s.fullscreen = kept_fullscreen.value_or(fullscreen);
  // Records which parts this keeper captured; restore() later intersects that with its own flags.
  s.flags = flags_;
  states_[label] = s;
}

// Returns early when the bytes equal the record. Otherwise it records them before queuing, so a
// repeat call with the same states queues nothing.
void WindowStateKeeper::save_later() {
  QByteArray bytes = serialize_window_states(states_);
  {
    std::lock_guard lock(on_disk_->mutex);
    if (on_disk_->bytes == bytes) return;
    on_disk_->bytes = bytes;
  }
  // Our own file: a link planted in its place is replaced, never followed.
  write_private_file_later(
      path_, bytes,
      [path = path_, on_disk = on_disk_, bytes](bool ok, const QString& reason) {
        // The record is cleared only if it still holds these bytes, so a newer save's record
        // survives and the next save_later() retries.
        if (ok) return;
        log_warn(kLogTarget, QStringLiteral("cannot write %1: %2").arg(path, reason).toStdString());
        std::lock_guard lock(on_disk->mutex);
        if (on_disk->bytes == bytes) on_disk->bytes.reset();
      },
      true);
}

// Clears the record before the synchronous write, so a failure leaves it empty; the bytes are
// recorded only after success.
bool WindowStateKeeper::save(QString* error) {
  QString reason;
  // Our own file: a link planted in its place is replaced, never followed.
  const QByteArray bytes = serialize_window_states(states_);
  {
    std::lock_guard lock(on_disk_->mutex);
    on_disk_->bytes.reset();
  }
  if (!write_private_file(path_, bytes, &reason, true)) {
    const QString failure = QStringLiteral("cannot write %1: %2").arg(path_, reason);
    log_warn(kLogTarget, failure.toStdString());
    if (error) *error = failure;
    return false;
  }
  std::lock_guard lock(on_disk_->mutex);
  on_disk_->bytes = bytes;
  return true;
}

}  // namespace fw
