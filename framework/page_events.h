#pragma once
// What a web view's page reports besides navigations: loads, its title,
// downloads, print and full-screen requests, and asking to close its window.
// Also scripts of the program's own run at document creation, and printing.

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace fw {

class WebView;

enum class PageLoadEvent { Started, Finished };

struct DownloadFinished {
  // The web view whose page asked for it. A download outlives its page, so
  // that view may be gone by its end.
  QString view;
  QUrl url;
  std::optional<QString> path;  // the file, in the system's display form
  bool success = false;
  QString reason;  // why it failed, in the engine's words; empty when not known
};

struct PageHooks {
  // Finished also ends a load that was stopped, replaced or turned into a
  // download, with the URL of the document the page still holds.
  std::function<void(WebView&, const QUrl&, PageLoadEvent)> on_page_load;
  std::function<void(WebView&, const QString&)> on_title_changed;
  // With this set, the page's downloads go to the profile's downloads folder
  // without asking, each under a safe name no file there has; without it they
  // are refused. Every download that was let go on is reported, also once
  // its view has closed.
  std::function<void(const DownloadFinished&)> on_download_finished;
  bool accept_fullscreen = false;   // the page's own full screen (requestFullscreen)
  // Whether the person sees the view's page now, beyond its being shown in a
  // shown window (another view may be on its way in front of it). Unset: yes.
  std::function<bool(WebView&)> fullscreen_seen;
  // The page has left its full screen, for whatever reason.
  std::function<void(WebView&)> on_fullscreen_left;
  bool print_on_request = false;    // window.print() opens the print dialog
  bool close_window_on_request = false;  // window.close() closes the view's window
};

// The label of the web view whose page asked for a download the hooks let go
// on; empty for others. Unlike the request's page(), safe once that view has
// closed: the engine asks again when it resumes a download.
QString download_view(const QWebEngineDownloadRequest* download);

// Stops the profile's downloads still under way, and any it is asked for from
// now on, each reported as failed with `reason`: the profile's data is about to
// go, and they would go with it unannounced. One whose bytes have all come is
// let finish, and reported as it ends.
void stop_downloads(QWebEngineProfile* profile, const QString& reason);

// Whether a download of the profile has not ended yet: the profile must stay
// until it has.
bool downloads_under_way(const QWebEngineProfile* profile);

// Installs the hooks on the view's page; call before its first navigation.
void set_page_hooks(WebView& view, PageHooks hooks);

// A script of the program's run at document creation in the main frame's
// main world, after the page bridge. Call before the first navigation.
void add_init_script(WebView& view, const QString& name, const QString& source);

// Opens the print dialog for the page without blocking; prints when the
// person accepts it. While the view has a dialog open or a print running,
// nothing more opens.
void print_with_dialog(WebView& view);

}  // namespace fw
