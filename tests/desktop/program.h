#pragma once
// What the desktop tests wait for in the running program.

#include <mutex>
#include <optional>
#include <string>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

#include "integration/harness.h"
#include "src/webviews.h"

// The UI opens its last app as it starts, which moves the focus and the active
// app: a test that picks either itself goes after that. Whether it came in time.
inline bool wait_first_app() {
  const bool opened = it::wait_until([] {
    auto& shell = qel::webviews::shell_state(it::app());
    std::optional<std::string> key;
    bool loaded = false;
    {
      std::lock_guard lock(shell.mutex);
      key = shell.state.active;
      loaded = key && shell.state.loaded.count(*key) > 0;
    }
    // Its view is made a little later, and a new view can take the focus; until
    // its first load the program still lays the app views out, hiding all but
    // the active app's (a test's own view under an app's label too).
    return loaded && it::app().get_webview(qel::webviews::app_label(*key)) != nullptr;
  }, waits::kStartMs);
  // Said here, so every caller's failure says what it waited for.
  EXPECT_TRUE(opened) << "the UI's first app never opened";
  return opened;
}

// Real key presses and window moves on the X display.
inline bool xdotool(const QStringList& args) {
  QString tool = QStandardPaths::findExecutable("xdotool");
  if (tool.isEmpty()) return false;
  QProcess p;
  p.start(tool, args);
  return p.waitForFinished(10000) && p.exitCode() == 0;
}
