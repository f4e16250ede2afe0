// A right click on the program's own views: no engine menu (its Reload would throw away the
// window's chrome), only the edit actions over editable text.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWebEngineView>

#include "harness.h"

using it::app;

namespace {

// Remembers the items of every menu that shows while it lives.
class MenuWatch : public QObject {
 public:
  MenuWatch() { qApp->installEventFilter(this); }
  ~MenuWatch() override {
    qApp->removeEventFilter(this);
    for (auto& m : menus)
      if (m) m->close();
  }
  std::vector<QPointer<QMenu>> menus;
  std::vector<QStringList> items;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show)
      if (auto* m = qobject_cast<QMenu*>(o); m && !m->parentWidget()->inherits("QMenu")) {
        QStringList texts;
        for (QAction* a : m->actions())
          if (!a->isSeparator() && a->isVisible()) texts << a->text() + (a->isEnabled() ? "" : " (off)");
        menus.emplace_back(m);
        items.push_back(texts);
      }
    return false;
  }
};

void right_click(fw::WebView* v, QPoint at) {
  QWidget* target = v->view()->focusProxy() ? v->view()->focusProxy() : v->view();
  QPointF local(at), global(target->mapToGlobal(at));
  QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &move);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &release);
}

// A text field laid over the page at a known place.
void add_field(fw::WebView* v) {
  it::eval(v, "document.body.insertAdjacentHTML('beforeend', '<input id=\"ctx-field\" value=\"hello\" "
              "style=\"position:fixed;left:20px;top:200px;width:200px;height:30px;z-index:2147483647\">'); true");
}

}  // namespace

TEST(ContextMenu, TheUiViewsOfferOnlyEditActionsOnText) {
  fw::WebView* shell = app().get_webview("shell");
  ASSERT_TRUE(shell && it::wait_ready(shell));
  ASSERT_TRUE(it::wait_until([&] { return it::eval(shell, "!!document.querySelector('.titlebar')").toBool(); }));
  add_field(shell);

  MenuWatch watch;
  // Nothing on the page itself, nor on the title bar; then the field. The menus come back in
  // the order of the clicks, so once the field's shows, the others would have shown already.
  right_click(shell, QPoint(400, 400));
  right_click(shell, QPoint(600, 20));
  right_click(shell, QPoint(60, 215));
  ASSERT_TRUE(it::wait_until([&] { return !watch.items.empty(); }));
  ASSERT_EQ(watch.items.size(), 1u) << watch.items[0].join(", ").toStdString();
  EXPECT_EQ(watch.items[0], (QStringList{"Undo (off)", "Redo (off)", "Cut (off)", "Copy (off)", "Paste", "Select All"}))
      << watch.items[0].join(", ").toStdString();

  // Cut, copy and paste work on the field's text.
  watch.menus[0]->close();
  it::eval(shell, "const f = document.getElementById('ctx-field'); f.focus(); f.select(); true");
  right_click(shell, QPoint(60, 215));
  ASSERT_TRUE(it::wait_until([&] { return watch.items.size() == 2; }));
  EXPECT_TRUE(watch.items[1].contains("Cut")) << watch.items[1].join(", ").toStdString();
  QAction* cut = nullptr;
  for (QAction* a : watch.menus[1]->actions())
    if (a->text() == "Cut") cut = a;
  ASSERT_TRUE(cut);
  cut->trigger();
  EXPECT_TRUE(it::wait_until([&] { return it::eval(shell, "document.getElementById('ctx-field').value").toString().isEmpty(); }));
  it::eval(shell, "document.getElementById('ctx-field').remove(); true");
}

TEST(ContextMenu, AnOrdinaryViewKeepsTheEnginesMenu) {
  // The same clicks on a view of a web page do bring up the engine's menu: the test above
  // sees menus when there are any.
  it::HttpServer server;
  server.put("/", "<html><body style='height:100vh'>page</body></html>");
  fw::WebView* page = it::add_view("page-under-test", server.url("/"));
  ASSERT_TRUE(it::wait_ready(page));
  MenuWatch watch;
  // A view takes input only once its first frame is drawn, which on the GL path may come after
  // its page is ready: a click before that is dropped, so it clicks again until a menu shows.
  ASSERT_TRUE(it::wait_until([&] {
    if (!watch.items.empty()) return true;
    right_click(page, QPoint(100, 100));
    return it::wait_until([&] { return !watch.items.empty(); }, 1000);
  }));
  EXPECT_TRUE(watch.items[0].join(",").contains("Reload")) << watch.items[0].join(", ").toStdString();
  page->close();
}
