#pragma once
// The pop-up windows the apps' pages open: each one's whole life, from the
// request to its end. It is built hidden and shows only once the engine has
// loaded a page of its own into it; one that never gets such a page ends by
// itself, and a hidden one ends with its opener's view.

#include <QRect>
#include <QString>

#include <string>

#include "framework/app.h"
#include "framework/page_events.h"

class QWebEngineNewWindowRequest;

namespace qel::popups {

// How many pop-ups one app may have waiting hidden for their page: more would
// pile up as hidden windows, each with its own renderer.
inline constexpr int kMaxHidden = 4;
// The size of a pop-up whose request names none.
inline constexpr int kDefaultWidth = 1000;
inline constexpr int kDefaultHeight = 760;

// Whether the opener app may have one more pop-up waiting for its page.
bool may_open_hidden(const std::string& opener_key);

// Whether the step under way in the pop-up `view` is the person's own: the page they opened it for (with its
// server's redirects), or the first page the opener sends a blank window of theirs to. Any other step of a
// pop-up's page, and every step of a pop-up the page opened by itself, is the page's.
bool persons_step(const QObject& view);

// What the app views hand a new pop-up: how its page's steps are judged.
struct Handlers {
  fw::NavigationHook on_navigation;
  std::function<void(fw::WebView&, const QUrl&, fw::PageLoadEvent)> on_page_load;
  std::function<void(const fw::DownloadFinished&)> on_download_finished;
};

// Builds the hidden pop-up window `label` for the request and takes its whole
// life in hand; null with the reason when it cannot be built. `persons`: the
// person's own input led to it, so it shows with the focus and its first step
// is theirs; one the page opened alone never takes the keyboard from them.
fw::WebView* open(fw::App& app, const std::string& opener_key, const QString& label,
                  QWebEngineNewWindowRequest& request, bool persons, Handlers handlers, std::string* error);

// The place of a window whose client area wants `wanted` (an empty position
// for the window manager's choice) inside the screen area `available`: as
// large as asked up to that area, moved in where it would stick out.
QRect fit_in(const QRect& wanted, bool placed, const QRect& available);

}  // namespace qel::popups
