#include "framework/page_events.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineSettings>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "framework/app.h"
#include "framework/webview.h"
#include "framework/window.h"

namespace fw {

namespace {

// Keeps a view's hooks where the profile-wide download signal can find them.
class HookHolder : public QObject {
 public:
  static constexpr const char* kName = "fw-page-hooks";
  HookHolder(WebView* view, PageHooks hooks) : QObject(view), view(view), hooks(std::move(hooks)) { setObjectName(kName); }
  WebView* view;
  PageHooks hooks;
};

// Found by name: without its own meta-object any child would match by type.
HookHolder* holder_of(WebView* view) {
  QObject* o = view ? view->findChild<QObject*>(QLatin1String(HookHolder::kName), Qt::FindDirectChildrenOnly) : nullptr;
  return static_cast<HookHolder*>(o);
}

HookHolder* holder_for_page(QWebEnginePage* page) {
  if (!page) return nullptr;
  for (WebView* v : App::instance().webviews())
    if (v->page() == page) return holder_of(v);
  return nullptr;
}

void on_download_requested(QWebEngineDownloadRequest* download) {
  HookHolder* holder = holder_for_page(download->page());
  // A download no view takes is refused (it was never accepted).
  if (!holder || !holder->hooks.on_download_finished) return;
  QPointer<WebView> view = holder->view;
  auto hook = holder->hooks.on_download_finished;
  QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, download, [download, view, hook] {
    if (!download->isFinished() || !view) return;
    DownloadFinished finished;
    finished.url = download->url();
    finished.success = download->state() == QWebEngineDownloadRequest::DownloadCompleted;
    if (!download->downloadFileName().isEmpty())
      finished.path = QDir::toNativeSeparators(QDir(download->downloadDirectory()).filePath(download->downloadFileName()));
    hook(*view, finished);
  });
  download->accept();
}

void watch_downloads(QWebEngineProfile* profile) {
  if (!profile || profile->property("fw_downloads_routed").toBool()) return;
  profile->setProperty("fw_downloads_routed", true);
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, &on_download_requested);
}

}  // namespace

void set_page_hooks(WebView& view, PageHooks hooks) {
  if (HookHolder* old = holder_of(&view)) delete old;
  auto* holder = new HookHolder(&view, std::move(hooks));
  QWebEnginePage* page = view.page();
  WebView* v = &view;
  const PageHooks& h = holder->hooks;
  if (h.on_page_load) {
    QObject::connect(page, &QWebEnginePage::loadingChanged, holder, [holder, v](const QWebEngineLoadingInfo& info) {
      switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
          holder->hooks.on_page_load(*v, info.url(), PageLoadEvent::Started);
          break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
        case QWebEngineLoadingInfo::LoadFailedStatus:
          holder->hooks.on_page_load(*v, info.url(), PageLoadEvent::Finished);
          break;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
          // Replaced by another navigation or stopped: that one reports itself.
          break;
      }
    });
  }
  if (h.on_title_changed)
    QObject::connect(page, &QWebEnginePage::titleChanged, holder, [holder, v](const QString& title) {
      holder->hooks.on_title_changed(*v, title);
    });
  if (h.on_download_finished) watch_downloads(page->profile());
  if (h.accept_fullscreen) {
    // Off by default in the engine: requestFullscreen() would fail before reaching the handler.
    page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    QObject::connect(page, &QWebEnginePage::fullScreenRequested, holder,
                     [](QWebEngineFullScreenRequest request) { request.accept(); });
  }
  if (h.print_on_request)
    QObject::connect(page, &QWebEnginePage::printRequested, holder, [v] { print_with_dialog(*v); });
  if (h.close_window_on_request)
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, holder, [v] {
      // Later, not inside the page's own call.
      QPointer<Window> w = v->window();
      QMetaObject::invokeMethod(qApp, [w] { if (w) w->close(); }, Qt::QueuedConnection);
    });
}

void add_init_script(WebView& view, const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  view.page()->scripts().insert(script);
}

bool print_with_dialog(WebView& view) {
  QWebEngineView* engine_view = view.view();
  if (!engine_view) return false;
  // One print at a time per view: a page that calls print() in a loop gets
  // one dialog, not hundreds.
  static constexpr char kPrinting[] = "fwPrinting";
  if (engine_view->property(kPrinting).toBool()) return false;
  engine_view->setProperty(kPrinting, true);
  // The printer must outlive the print job, which ends after the dialog.
  auto* printer = new QPrinter(QPrinter::HighResolution);
  auto* dialog = new QPrintDialog(printer, engine_view->window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QWebEngineView> target = engine_view;
  QObject::connect(dialog, &QDialog::finished, dialog, [printer, target](int result) {
    if (result != QDialog::Accepted || !target) {
      delete printer;
      if (target) target->setProperty(kPrinting, false);
      return;
    }
    auto conn = std::make_shared<QMetaObject::Connection>();
    *conn = QObject::connect(target, &QWebEngineView::printFinished, target, [printer, conn, target](bool) {
      QObject::disconnect(*conn);
      delete printer;
      if (target) target->setProperty(kPrinting, false);
    });
    target->print(printer);
  });
  dialog->open();
  return true;
}

}  // namespace fw
