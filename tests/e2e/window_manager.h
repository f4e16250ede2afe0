#pragma once
// A display of its own with a real window manager (openbox) on it, for the
// tests of what a window manager decides: maximising, moving, state at map.
// While it lives, DISPLAY names it, so the program started and the X tools
// run by the helpers (xdotool, xprop, the pixel reader) all use it.

#include "harness.h"
#include "screen.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <functional>
#include <string>

namespace e2e {

class ManagedDisplay {
 public:
  explicit ManagedDisplay(QString screen = QStringLiteral("1920x1080x24"))
      : previous_(qgetenv("DISPLAY")), screen_(std::move(screen)) {}
  // The screen's size and depth as Xvfb takes them, for a start still to come.
  void set_screen(QString screen) { screen_ = std::move(screen); }
  ~ManagedDisplay() {
    for (QProcess* p : {&wm_, &server_}) {
      p->terminate();
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
    qputenv("DISPLAY", previous_);
  }

  // Starts the server and the window manager; why not, when it cannot.
  std::string start() {
    for (const char* tool : {"Xvfb", "openbox", "xprop"})
      if (QStandardPaths::findExecutable(tool).isEmpty()) return std::string(tool) + " is missing (scripts/setup)";
    const std::optional<QString> display = start_xvfb(server_, screen_);
    if (!display) return "Xvfb named no display";
    name_ = *display;
    qputenv("DISPLAY", name_.toLocal8Bit());
    wm_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wm_.start("openbox", {"--sm-disable"});
    if (!wm_.waitForStarted(waits::kStepMs)) return "openbox did not start";
    // A window manager that has taken over names itself on the root window.
    if (!wait_until([&] { return root_property("_NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
                    waits::kStartMs))
      return "openbox never took over the display";
    return {};
  }

  // xprop's line for that property of the root window.
  static std::string root_property(const char* name) { return xprop({"-root", name}); }
  // xprop's line for that property of a window.
  static std::string property(const std::string& window, const char* name) { return xprop({"-id", window.c_str(), name}); }

 private:
  static std::string xprop(const QStringList& args) {
    QProcess p;
    p.start("xprop", args);
    if (!p.waitForFinished(10000)) return {};
    return p.readAllStandardOutput().toStdString();
  }

  QByteArray previous_;
  QString screen_;
  QString name_;
  QProcess server_, wm_;
};

// The atoms of a _NET_WM_STATE line from xprop.
inline bool has_atom(const std::string& line, const char* atom) {
  return QString::fromStdString(line).split(QRegularExpression("[=, \\n]+")).contains(QString::fromLatin1(atom));
}
inline bool maximised(const std::string& l) {
  return has_atom(l, "_NET_WM_STATE_MAXIMIZED_VERT") && has_atom(l, "_NET_WM_STATE_MAXIMIZED_HORZ");
}
inline bool full_screen(const std::string& l) { return has_atom(l, "_NET_WM_STATE_FULLSCREEN"); }
inline bool neither_maximised_nor_full_screen(const std::string& l) {
  return !has_atom(l, "_NET_WM_STATE_MAXIMIZED_VERT") && !has_atom(l, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
         !full_screen(l);
}

// Waits until the program's main window's _NET_WM_STATE satisfies pred.
inline ::testing::AssertionResult wm_state_becomes(Program& p, const std::function<bool(const std::string&)>& pred) {
  std::string last;
  const bool ok = wait_until(
      [&] {
        std::optional<std::string> id = window_id(p.pid());
        if (!id) return false;
        last = ManagedDisplay::property(*id, "_NET_WM_STATE");
        return last.find("_NET_WM_STATE") != std::string::npos && pred(last);
      },
      30000, 200);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the main window's state: " << last << "\n" << p.diagnostics();
}

// A Base test (a ProgramTest) with the managed display set up before Base's own set-up, so a program
// that set-up starts maps there. A fixture that starts its program itself and keeps it as its own
// member lets it go before the display; a program Base keeps goes in TearDown, before the display.
template <class Base = ProgramTest>
class OnAManagedDisplay : public Base {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (this->IsSkipped()) return;
    const std::string why = display.start();
    ASSERT_TRUE(why.empty()) << why;
    Base::SetUp();
  }
  void TearDown() override {
    if constexpr (requires { this->program.reset(); }) this->program.reset();
    Base::TearDown();
  }
  ManagedDisplay display;
};
using UnderAWindowManager = OnAManagedDisplay<>;

}  // namespace e2e
