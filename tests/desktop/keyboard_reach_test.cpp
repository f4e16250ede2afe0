// What the main window opens by key takes the keyboard from the app's page and
// gives it back: real X key presses, real focus between the program's views.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>

#include "framework/clock.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "integration/harness.h"
#include "program.h"
#include "src/notifications.h"
#include "src/webviews.h"

using it::app;

namespace {

// Keys use xdotool's key syntax, such as "ctrl+shift+n". --clearmodifiers lifts any modifiers held
// at the time, so only these keys count.
bool key(const char* keys) { return xdotool({"key", "--clearmodifiers", keys}); }

fw::WebView* shell_view() {
  // Tests start only once the shell exists, is ready, and the first app has loaded.
  it::wait_until([] { return app().get_webview("shell") != nullptr; });
  fw::WebView* sh = app().get_webview("shell");
  EXPECT_TRUE(sh && it::wait_ready(sh));
  wait_first_app();
  return sh;
}

// The active key is read under the shell mutex and looked up after the lock is released. Returns
// null when no app is active.
fw::WebView* active_page() {
  auto& shell = qel::webviews::shell_state(app());
  std::optional<std::string> key;
  {
    std::lock_guard lock(shell.mutex);
    key = shell.state.active;
  }
  return key ? app().get_webview(qel::webviews::app_label(*key)) : nullptr;
}

// The view holds the window's keyboard, and its page knows it has it.
bool has_keyboard(fw::WebView* v) {
  // Qt focus alone does not show that the page got the keyboard, so the page's document.hasFocus()
  // must agree too.
  return QApplication::activeWindow() == v->window()->widget() && v->view()->hasFocus() &&
         it::eval(v, "document.hasFocus()").toBool();
}

bool focus_in(fw::WebView* sh, const char* selector) {
  // The selector goes into the script unescaped, so it must not contain a single quote. closest()
  // also counts any control inside the matched element.
  return has_keyboard(sh) &&
         it::eval(sh, QString("!!document.activeElement?.closest('%1')").arg(selector)).toBool();
}

// The window is shown and focused before the view. A failed ASSERT here returns only from this
// helper.
void give_keyboard_to(fw::WebView* v) {
  fw::Window* w = v->window();
  w->show();
  w->set_focus();
  v->set_focus();
  ASSERT_TRUE(it::wait_until([&] { return has_keyboard(v); })) << v->label().toStdString();
}

bool panel_open(fw::WebView* sh) { return it::eval(sh, "!!document.querySelector('.notices-panel')").toBool(); }

TEST(KeyboardReach, TheNoticesPanelByKeyTakesTheKeyboardFromThePageAndGivesItBack) {
  fw::WebView* sh = shell_view();
  fw::WebView* page = active_page();
  ASSERT_TRUE(page);
  ASSERT_FALSE(panel_open(sh));
  give_keyboard_to(page);

  ASSERT_TRUE(key("ctrl+shift+n"));
  EXPECT_TRUE(it::wait_until([&] { return panel_open(sh) && focus_in(sh, ".notices-panel"); }))
      << "page focused: " << page->view()->hasFocus();
  // Typing goes on in the panel.
  ASSERT_TRUE(key("Tab"));
  // Tab moving to a panel button shows that typing reaches the panel, beyond it merely being
  // focused.
  EXPECT_TRUE(it::wait_until([&] { return focus_in(sh, ".notices-panel button"); }));

  ASSERT_TRUE(key("ctrl+shift+n"));
  EXPECT_TRUE(it::wait_until([&] { return !panel_open(sh) && has_keyboard(page); }))
      << "shell focused: " << sh->view()->hasFocus();
}

TEST(KeyboardReach, EnterOnANoticeOpensItsAppAndTheKeyboardStaysInThePanel) {
  fw::WebView* sh = shell_view();
  fw::WebView* page = active_page();
  ASSERT_TRUE(page);
  // Drops the four-character "app-" prefix that app_label adds; "app-mail" becomes "mail".
  std::string key_of_page = page->label().toStdString().substr(4);
  auto& notices = qel::notifications::notifier_state(app());
  // Cleared so this notice is the only row the panel lists.
  qel::notifications::clear_notices(notices);
  qel::notifications::NoticeInput input;
  input.page_id = "k1";
  input.title = "Room change";
  auto stored = qel::notifications::store_notice(notices, key_of_page, input, qel::notifications::DeliveryLevel::Toast,
                                                 fw::clock());
  ASSERT_TRUE(std::holds_alternative<qel::notifications::Notice>(stored));
  const std::uint64_t id = std::get<qel::notifications::Notice>(stored).id;
  qel::notifications::publish_notices(app());

  give_keyboard_to(sh);
  ASSERT_TRUE(key("ctrl+shift+n"));
  ASSERT_TRUE(it::wait_until([&] { return it::eval(sh, "!!document.querySelector('.notice-row')").toBool(); }));
  it::eval(sh, "document.querySelector('.notice-row').focus()");
  ASSERT_TRUE(it::wait_until([&] { return focus_in(sh, ".notice-row"); }));

  ASSERT_TRUE(key("Return"));
  // Becomes true once this notice id is marked read; false while it is missing.
  auto read = [&] {
    for (const auto& n : qel::notifications::list_notices(notices))
      if (n.id == id) return n.read;
    return false;
  };
  ASSERT_TRUE(it::wait_until(read));
  // Its app was opened, which hands that app's view the keyboard; the panel has it back.
  EXPECT_TRUE(it::wait_until([&] { return focus_in(sh, ".notice-row"); }));
  // The predicate never holds, so this just waits 500 ms. The check after it catches focus that
  // moves to the page late.
  it::wait_until([] { return false; }, 500);
  EXPECT_TRUE(focus_in(sh, ".notice-row")) << "page focused: " << page->view()->hasFocus();
  EXPECT_TRUE(panel_open(sh));

  ASSERT_TRUE(key("ctrl+shift+n"));
  ASSERT_TRUE(it::wait_until([&] { return !panel_open(sh); }));
  // Leaves no notices behind for the other tests.
  qel::notifications::clear_notices(notices);
  qel::notifications::publish_notices(app());
}

TEST(KeyboardReach, TheSignInCardsTakeTheKeyboardAndCancelGivesItBackToThePage) {
  fw::WebView* sh = shell_view();
  fw::WebView* page = active_page();
  ASSERT_TRUE(page);
  const QString back_to = page->label();
  give_keyboard_to(page);

  // Signed out: a shortcut to an app that needs the sign-in shows its card, which takes the keyboard.
  ASSERT_TRUE(app().emit_to("shell", "qel://auth", "false") == std::nullopt);
  ASSERT_TRUE(key("ctrl+2"));
  EXPECT_TRUE(it::wait_until([&] { return focus_in(sh, ".need-signin-card"); }))
      << "shell focused: " << sh->view()->hasFocus() << ", in the page: "
      << it::eval(sh, "document.hasFocus() + ' ' + (document.activeElement?.className || document.activeElement?.tagName) + ' ' + !!document.querySelector('.need-signin-card')").toString().toStdString();
  // Back to the first app: its page has the keyboard again.
  ASSERT_TRUE(key("ctrl+1"));
  EXPECT_TRUE(it::wait_until([&] { return page->view()->isVisible() && has_keyboard(page); }));
  ASSERT_TRUE(app().emit_to("shell", "qel://auth", "true") == std::nullopt);

  // The browser sign-in covers the page with its card, which takes the keyboard; Cancel gives it back.
  ASSERT_TRUE(app().emit_to("shell", "qel://signin", "\"waiting\"") == std::nullopt);
  ASSERT_TRUE(it::wait_until([&] { return focus_in(sh, ".signin-card"); }));
  // Cancel is found by its text, and the next check expects it to carry the ghost class.
  it::eval(sh, "[...document.querySelectorAll('.signin-card button')].find(b => b.textContent.trim() === 'Cancel').focus()");
  ASSERT_TRUE(it::wait_until([&] { return focus_in(sh, ".signin-card button.ghost"); }));
  ASSERT_TRUE(key("Return"));
  EXPECT_TRUE(it::wait_until([&] {
    return !it::eval(sh, "!!document.querySelector('.signin-card')").toBool() && page->view()->isVisible() &&
           has_keyboard(page);
  })) << "shell focused: " << sh->view()->hasFocus() << ", page " << back_to.toStdString();
}

}  // namespace
