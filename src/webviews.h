#pragma once
// The shell core's shared state, the layout of the app web views, closing
// them, the session store and the plain emitters to the UI.

#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QUrl>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/page_events.h"
#include "src/registry.h"

class QWebEngineNewWindowRequest;

namespace qel::webviews {

struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct ShellState {
  std::optional<std::string> active;
  std::set<std::string> loaded;
  std::map<std::string, QUrl> last_url;
  std::map<std::string, double> zoom;
  std::map<std::string, std::string> titles;
  Insets insets;
  bool covered = false;
  bool full_size = false;
  std::uint32_t popup_count = 0;
  // The app whose page put the window in full screen.
  std::optional<std::string> full_screen_app;
  // The URL the program itself last sent each app's view to, until that
  // load starts: loads the person asked for are told from the page's own.
  std::map<std::string, QUrl> program_loads;
  // Canonical paths of the downloads pages finished.
  std::set<std::string> downloads;
  // Apps whose web view is being made.
  std::set<std::string> creating;
};

struct Shell {
  static constexpr const char* kStateName = "qel_desktop_lib::webviews::Shell";
  explicit Shell(std::vector<registry::RegistryApp> rows) : apps(std::move(rows)) {}
  const std::vector<registry::RegistryApp> apps;  // read without the lock
  std::mutex mutex;
  ShellState state;
  // App views shown beneath the one they replace until they have drawn a
  // fresh picture. Main thread only.
  struct AwaitingPicture {
    QPointer<fw::WebView> view;
    unsigned wait = 0;  // which wait for its picture may end it
  };
  std::map<std::string, AwaitingPicture> awaiting_picture;
  unsigned picture_waits = 0;
};

Shell& shell_state(fw::App& app);

// The app area inside a client of W x H logical pixels.
QRectF app_area(const QSizeF& client, const Insets& insets, bool full_size);
// Whether app `key`'s web view shows.
bool app_visible(const ShellState& s, const std::string& key);

void layout_app_webviews(fw::App& app);
void set_shell_insets(fw::App& app, double left, double top, double right, double bottom);
void set_covered(fw::App& app, bool covered);

void close_sso_app_webviews(fw::App& app);
void close_all_app_webviews(fw::App& app);
// Empties the session store and writes it: the error text when the file keeps what it held. `taken`, when
// given, receives what the store held (for restore_session_store). A store that cannot be read holds nothing.
std::optional<std::string> reset_session_store(fw::App& app, std::vector<std::pair<std::string, nlohmann::json>>* taken = nullptr);
// Puts back what reset_session_store took, and writes it when it can.
void restore_session_store(fw::App& app, const std::vector<std::pair<std::string, nlohmann::json>>& taken);

// A full wipe (the full sign-out, the reset) goes through these two. The first makes it certain before
// anything is closed: the pages visited forgotten and written, then the fresh profile's name on disk; the
// error text when either did not take. The second ends it: the visited pages forgotten once more (the UI
// may have listed one meanwhile) and the apps' last page titles, then the UI told `qel://signed-out`; the
// error text of that write.
std::optional<std::string> commit_full_wipe(fw::App& app);
std::optional<std::string> emit_signed_out(fw::App& app);
// What every end of the person's session forgets, a sign-out in an app included: the visited pages (an open
// palette lists them no more) and the apps' last page titles. The error text of that write.
std::optional<std::string> forget_visited_pages(fw::App& app);

std::optional<std::string> emit_to_shell(fw::App& app, const std::string& event);
std::optional<std::string> emit_to_shell_text(fw::App& app, const std::string& event, const std::string& text);
// An event whose payload is one text, to the web view of that label.
std::optional<std::string> emit_text(fw::App& app, const QString& label, const std::string& event,
                                     const std::string& text);

inline QString app_label(const std::string& key) { return QString::fromStdString("app-" + key); }
// The app key of a label "app-<key>"; none for any other label.
std::optional<std::string> app_key_of_label(const QString& label);

// Opening an app: it becomes active, its notices are read, its web view is
// created (at `url`, else its first URL) or navigated and shown. Main thread.
// Fails with "webview not found" for a key of no app.
std::optional<std::string> activate_app(fw::App& app, const std::string& key, const std::optional<QUrl>& url);
// The first page of a new web view of the app: its start page within 20 h of
// its last single sign-on, else the sign-on's authorize URL.
QUrl initial_app_url(fw::App& app, const registry::RegistryApp& row);
// Creates the app's web view later, at most one creation per app at a time.
void spawn_app_webview(fw::App& app, registry::RegistryApp row, QUrl url);
// Navigates an app's view on the program's (the person's) behalf.
void navigate_app_view(fw::App& app, fw::WebView& view, const std::string& key, const QUrl& url);
// Notes that the program is about to load `url` in the app's view (reloads).
void note_program_load(fw::App& app, const std::string& key, const QUrl& url);
std::string app_user_agent();
void update_window_title(fw::App& app, const std::string& key, const std::optional<std::string>& title);
std::optional<std::string> emit_app_event(fw::App& app, const std::string& event, const std::string& key,
                                          const std::optional<std::string>& url = std::nullopt,
                                          const std::optional<std::string>& title = std::nullopt);
// The injected page script with its placeholders filled in for the app.
QString page_script_for(const std::string& key);

// Handlers of the app web views.
bool on_app_navigation(fw::App& app, const QUrl& url, const std::string& key);
void on_app_page_load(fw::WebView& view, const QUrl& url, fw::PageLoadEvent event);
void on_app_title_changed(fw::WebView& view, const QString& title);
// `by_person`: the person's click, tap or activating key led to the request, not only the engine's
// activation (which any typed key gives).
void on_new_window(fw::App& app, const std::string& opener_key, QWebEngineNewWindowRequest& request, bool by_person);
// Closes every pop-up window the apps' pages opened, shown or not yet shown.
void close_app_popups(fw::App& app);
void on_popup_page_load(fw::App& app, const std::string& opener_key, fw::WebView& view, const QUrl& url,
                        fw::PageLoadEvent event);
// Reports a download's end; its view may have closed meanwhile.
void on_download_finished(const fw::DownloadFinished& download);
// Hides an app behind the loading screen while a sign-in runs in its view.
void mark_app_syncing(fw::App& app, const std::string& key);

std::optional<std::string> active_app_id(Shell& shell);
// The active app's web view, or null. Main thread.
fw::WebView* active_app_webview(fw::App& app);

// The registry app whose web view `label` is, when `url` (the calling page)
// is on that app's origin; none otherwise.
std::optional<std::string> app_of_webview(fw::App& app, const QString& label, const QUrl& url);

// Files the program saw a page download: only these may be shown in the file manager.
// The canonical path of a remembered one, nothing for any other.
void remember_download(fw::App& app, const std::string& path);
std::optional<std::string> remembered_download(fw::App& app, const std::string& path);
// Follows a page's full screen with the window; relays the apps out 400 ms
// and 1.6 s later. Any thread.
void set_app_fullscreen(fw::App& app, const std::string& key, bool on);
// The app page's full screen has ended, whatever ended it.
void on_app_fullscreen_left(fw::WebView& view);
// Takes the page that holds the window full screen out of it, and the window with it.
void leave_app_fullscreen(fw::App& app);
// After app views closed: a full screen one of them started ends with it.
void forget_full_screen_of(fw::App& app, const std::vector<std::string>& closed_keys, bool all);

}  // namespace qel::webviews
