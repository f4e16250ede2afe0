#pragma once
#include <QByteArray>
#include <QPoint>
#include <QSize>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class QWidget;

namespace fw {

// Which parts of a window's state are kept.
enum WindowStateFlag : unsigned {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

// The saved state of one window. Size and position are the normal
// (un-maximised) geometry in logical pixels.
struct WindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  unsigned flags = kStateAll;

  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<QString, WindowState>;

// File text <-> states. Parsing fails (nothing, reason in `error`) when the
// text is not a JSON object; entries that are not objects are skipped and
// missing fields keep their defaults.
std::optional<WindowStates> parse_window_states(const QByteArray& text, QString* error = nullptr);
QByteArray serialize_window_states(const WindowStates& states);

// What restoring a saved state does to a window, decided without widgets.
struct RestorePlan {
  std::optional<QSize> size;
  std::optional<QPoint> position;
  bool maximize = false;
  bool fullscreen = false;
  bool show = false;           // never hide: a window saved hidden is shown
  bool remove_frame = false;   // a frame is never added
};
RestorePlan plan_restore(const WindowState& saved, unsigned flags, bool position_on_screen, bool window_decorated);

// Whether a point lies on one of the connected screens.
bool position_on_connected_screen(QPoint position);

// Keeps ".window-state.json" in `folder`: loaded at construction, restored
// into windows by label, captured from them and written by save(). Labels
// in `deny` are never read, restored or written. Main thread only.
class WindowStateKeeper {
 public:
  static constexpr const char* kFileName = ".window-state.json";

  WindowStateKeeper(QString folder, std::set<QString> deny, unsigned flags = kStateAll,
                    const QString& file_name = QString::fromLatin1(kFileName));

  // Puts back the saved geometry and state; whether the saved state asks for
  // the window shown. The caller shows it, once its contents are in place.
  bool restore(const QString& label, QWidget* window) const;
  // `fullscreen`, when given, is the full-screen state to keep in place of the
  // window's own (one a page holds is not the person's).
  void capture(const QString& label, const QWidget* window, std::optional<bool> fullscreen = std::nullopt);
  bool save(QString* error = nullptr);
  // The same write, queued behind the writer thread's others; a failure is
  // logged. Nothing is written when the file holds these states already.
  void save_later();

  bool denied(const QString& label) const { return deny_.count(label) != 0; }
  bool has(const QString& label) const { return state(label).has_value(); }
  std::optional<WindowState> state(const QString& label) const;
  void set_state(const QString& label, const WindowState& state);
  void forget(const QString& label) { states_.erase(label); }
  const WindowStates& states() const { return states_; }
  QString file_path() const { return path_; }

 private:
  QString path_;
  std::set<QString> deny_;
  unsigned flags_;
  WindowStates states_;
  // What the file holds, as far as this keeper knows (read, or written or
  // queued last); shared with the writer thread, which clears it on a failure.
  struct OnDisk {
    std::mutex mutex;
    std::optional<QByteArray> bytes;
  };
  std::shared_ptr<OnDisk> on_disk_ = std::make_shared<OnDisk>();
};

}  // namespace fw
