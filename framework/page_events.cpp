#include "framework/page_events.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <map>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/files.h"
#include "framework/page_fullscreen.h"
#include "framework/webview.h"
#include "framework/window.h"

namespace fw {

namespace {

// Keeps a view's hooks where the profile-wide download signal can find them.
class HookHolder : public QObject {
 public:
  HookHolder(WebView* view, PageHooks hooks);
  ~HookHolder() override;
  WebView* view;
  PageHooks hooks;
};

// Each view's holder, by the view itself: never by an object name, which a
// page may write through its bridge.
std::map<const WebView*, HookHolder*>& holders() {
  static std::map<const WebView*, HookHolder*> map;
  return map;
}

HookHolder::HookHolder(WebView* view, PageHooks hooks) : QObject(view), view(view), hooks(std::move(hooks)) {
  holders()[view] = this;
}

HookHolder::~HookHolder() {
  auto it = holders().find(view);
  if (it != holders().end() && it->second == this) holders().erase(it);
}

HookHolder* holder_of(const WebView* view) {
  auto it = holders().find(view);
  return it == holders().end() ? nullptr : it->second;
}

HookHolder* holder_for_page(QWebEnginePage* page) {
  if (!page) return nullptr;
  for (WebView* v : App::instance().webviews())
    if (v->page() == page) return holder_of(v);
  return nullptr;
}

// Downloads under way, by profile and id, with the path each was given:
// another download must not pick that path before the first file exists, and
// the engine asks again, with the suggested name, when it resumes one.
struct Placed {
  QString path;
  int requests = 0;  // request objects of it still alive
  QString view;      // the label of the view whose page asked for it
  std::function<void(const DownloadFinished&)> hook;
  QPointer<QWebEngineDownloadRequest> latest;  // its request asked last
};
using DownloadKey = std::pair<const QWebEngineProfile*, quint32>;

std::map<DownloadKey, Placed>& placed_downloads() {
  static std::map<DownloadKey, Placed> map;
  return map;
}

// The engine writes "<name>.download" first, then renames it over "<name>".
QString temporary_path(const QString& path) { return path + QStringLiteral(".download"); }

// Why a download failed, kept on its request until its end is reported.
constexpr char kFailure[] = "fwDownloadFailure";
// The label of the view whose page asked for it, on each of its requests.
constexpr char kView[] = "fwDownloadView";

void remove_temporary(const QString& path) {
  const QString temporary = temporary_path(path);
  const QFileInfo info(temporary);
  if (info.isFile() || info.isSymLink()) QFile::remove(temporary);
}

// Why the engine interrupted a download. Reasons the engine has and Qt does
// not name come out of Qt as "canceled by the user": say what they are.
QString interrupt_reason(const QWebEngineDownloadRequest* download) {
  const int code = int(download->interruptReason());
  constexpr int kContentLengthMismatch = 38;  // the engine's number
  if (code == kContentLengthMismatch) return QStringLiteral("the connection ended before the whole file came");
  if (QMetaEnum::fromType<QWebEngineDownloadRequest::DownloadInterruptReason>().valueToKey(code))
    return download->interruptReasonString();
  return QStringLiteral("interrupted (reason %1)").arg(code);
}

// A name a running download holds: its file's or its temporary file's.
bool reserved(const QString& path) {
  for (const auto& [key, placed] : placed_downloads())
    if (placed.path == path || temporary_path(placed.path) == path) return true;
  return false;
}

// Where a download goes: inside the profile's downloads folder, under a safe
// name that nothing there has yet. The engine takes the suggested name as it
// comes (folder parts, "..", absolute paths) and overwrites what is there.
QString download_path(QWebEngineProfile* profile, QWebEngineDownloadRequest* download) {
  const QString folder = QDir::cleanPath(QDir(profile->downloadPath()).absolutePath());
  // The name as the page or the server gave it: the engine's proposal is numbered already when the name is
  // taken in the folder, and numbering that again gives "a (1) (1).txt".
  const QString suggested = download->suggestedFileName();
  const QString name = safe_file_name(suggested.isEmpty() ? download->downloadFileName() : suggested);
  // Both names a download uses must be free, on the disk and among the downloads
  // under way: one's temporary file must never be another's file ("a.txt" and
  // "a.txt.download"), or one rename replaces the other's data.
  return free_file_path(folder, name, [](const QString& path) {
    const QString temporary = temporary_path(path);
    return reserved(path) || reserved(temporary) || path_taken(path) || path_taken(temporary);
  });
}

// Reports how the download ended, once, whichever of its requests ends first: the file it gave, or that it
// failed and why. `stopped` names why the program stopped one still under way.
void report_end(const DownloadKey& key, QWebEngineDownloadRequest* download, const QString& stopped) {
  auto it = placed_downloads().find(key);
  if (it == placed_downloads().end()) return;
  const Placed placed = it->second;
  placed_downloads().erase(it);
  DownloadFinished finished;
  finished.view = placed.view;
  finished.url = download->url();
  finished.success = stopped.isEmpty() && download->state() == QWebEngineDownloadRequest::DownloadCompleted;
  finished.reason = stopped.isEmpty() ? download->property(kFailure).toString() : stopped;
  if (!download->downloadFileName().isEmpty()) {
    const QString file = QDir(download->downloadDirectory()).filePath(download->downloadFileName());
    finished.path = QDir::toNativeSeparators(file);
    // A success names a file the person can open: one that went missing is no success.
    if (finished.success && !QFileInfo(file).isFile()) {
      finished.success = false;
      if (finished.reason.isEmpty()) finished.reason = QStringLiteral("the file is missing");
    }
  } else {
    finished.success = false;
  }
  // What a failed download wrote is of no use and would take its name from the next one. One the program
  // stops is the engine's to clear: it may be moving the file to its name right now, and a temporary file
  // taken from under that move leaves an empty file under the name.
  if (!finished.success && stopped.isEmpty()) remove_temporary(placed.path);
  placed.hook(finished);
}

// All its bytes are in: only the engine's move of the file to its name is left.
bool all_arrived(const QWebEngineDownloadRequest* download) {
  return download->state() == QWebEngineDownloadRequest::DownloadInProgress && download->totalBytes() > 0 &&
         download->receivedBytes() >= download->totalBytes();
}

constexpr char kRetired[] = "fwDownloadsStopped";

void on_download_requested(QWebEngineProfile* profile, QWebEngineDownloadRequest* download) {
  const DownloadKey key{profile, download->id()};
  auto it = placed_downloads().find(key);
  if (it == placed_downloads().end()) {
    // Only a new download is asked for its page. A download goes on when its page closes (the engine
    // keeps it with the profile), and the engine asks again when it resumes one: by then the request's
    // page() points at the page that is gone and crashes the engine's library.
    HookHolder* holder = holder_for_page(download->page());
    // A download no view takes is refused (it was never accepted).
    if (!holder || !holder->hooks.on_download_finished) return;
    const QString path = download_path(profile, download);
    if (path.isEmpty()) return;
    it = placed_downloads().emplace(key, Placed{path, 0, holder->view->label(), holder->hooks.on_download_finished, {}}).first;
  }
  ++it->second.requests;
  const QString path = it->second.path;
  // Its end is reported under the label its view had, also once that view has closed.
  const QString label = it->second.view;
  auto hook = it->second.hook;
  download->setProperty(kView, label);
  download->setDownloadDirectory(QFileInfo(path).path());
  download->setDownloadFileName(QFileInfo(path).fileName());
  QObject::connect(download, &QObject::destroyed, qApp, [key] {
    auto it = placed_downloads().find(key);
    if (it != placed_downloads().end() && --it->second.requests <= 0) placed_downloads().erase(it);
  });
  it->second.latest = download;
  QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, download, [download, key] {
    if (download->isFinished()) report_end(key, download, QString());
  });
  if (const QVariant stopped = profile->property(kRetired); stopped.isValid()) {
    // Its profile's data is being wiped, and it would go with it unannounced.
    report_end(key, download, stopped.toString());
    download->cancel();
    return;
  }
  // A cut connection, a full disk or a refused write leaves the download
  // interrupted, waiting to be resumed, never finished: here it has failed.
  QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download, [download](auto state) {
    if (state != QWebEngineDownloadRequest::DownloadInterrupted) return;
    download->setProperty(kFailure, interrupt_reason(download));
    download->cancel();
  });
  download->accept();
}

}  // namespace

QString download_view(const QWebEngineDownloadRequest* download) { return download->property(kView).toString(); }

void stop_downloads(QWebEngineProfile* profile, const QString& reason) {
  if (!profile) return;
  profile->setProperty(kRetired, reason);
  std::vector<std::pair<DownloadKey, QPointer<QWebEngineDownloadRequest>>> under_way;
  for (const auto& [key, placed] : placed_downloads())
    if (key.first == profile) under_way.emplace_back(key, placed.latest);
  for (const auto& [key, request] : under_way) {
    if (!request) continue;
    // A file that has come whole is the person's: it ends as it ends, and is reported then.
    if (all_arrived(request)) continue;
    report_end(key, request, reason);
    // Its end, when the engine gets to it, finds it reported already.
    request->cancel();
  }
}

bool downloads_under_way(const QWebEngineProfile* profile) {
  for (const auto& [key, placed] : placed_downloads())
    if (key.first == profile && placed.latest) return true;
  return false;
}

namespace {

void watch_downloads(QWebEngineProfile* profile) {
  if (!profile || profile->property("fw_downloads_routed").toBool()) return;
  profile->setProperty("fw_downloads_routed", true);
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [profile](QWebEngineDownloadRequest* download) { on_download_requested(profile, download); });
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
        case QWebEngineLoadingInfo::LoadStoppedStatus: {
          // Stopped, replaced, or turned into a download: the loading is over
          // and the page still holds the document it had.
          const QUrl shown = v->document_url();
          if (!shown.isEmpty()) holder->hooks.on_page_load(*v, shown, PageLoadEvent::Finished);
          break;
        }
      }
    });
  }
  if (h.on_title_changed)
    QObject::connect(page, &QWebEnginePage::titleChanged, holder, [holder, v](const QString& title) {
      holder->hooks.on_title_changed(*v, title);
    });
  if (h.on_download_finished) watch_downloads(page->profile());
  if (h.accept_fullscreen) allow_page_fullscreen(view, h.on_fullscreen_left, h.fullscreen_seen);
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

void print_with_dialog(WebView& view) {
  QWebEngineView* engine_view = view.view();
  if (!engine_view) return;
  // One print at a time per view: a page that calls print() in a loop gets
  // one dialog, not hundreds.
  static constexpr char kPrinting[] = "fwPrinting";
  if (engine_view->property(kPrinting).toBool()) return;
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
}

}  // namespace fw
