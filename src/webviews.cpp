#include "src/webviews.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

#include "framework/store.h"
#include "framework/webview.h"
#include "framework/window.h"

namespace qel::webviews {

namespace {
// How long an app switched to may take to draw before it is shown anyway.
constexpr int kPictureWaitMs = 3000;
}  // namespace

Shell& shell_state(fw::App& app) { return app.state<Shell>(); }

QRectF app_area(const QSizeF& client, const Insets& in, bool full_size) {
  if (full_size) return QRectF(0, 0, client.width(), client.height());
  return QRectF(in.left, in.top, std::max(client.width() - in.left - in.right, 0.0),
                std::max(client.height() - in.top - in.bottom, 0.0));
}

bool app_visible(const ShellState& s, const std::string& key) {
  return s.active == key && !s.covered && s.loaded.count(key) > 0;
}

void layout_app_webviews(fw::App& app) {
  app.run_on_main_thread([&app] {
    fw::Window* main = app.get_window("main");
    if (!main) return;
    QSizeF client = main->inner_size();
    Shell& shell = shell_state(app);
    std::vector<std::pair<std::string, bool>> plan;
    QRectF area;
    {
      std::lock_guard lock(shell.mutex);
      for (const auto& row : shell.apps) plan.emplace_back(row.key, app_visible(shell.state, row.key));
      area = app_area(client, shell.state.insets, shell.state.full_size);
    }
    // A hidden view has no picture of its own: shown at once, it would show
    // nothing until its page draws again. So an app switched to is shown
    // beneath the one shown now, which stays until the new one has drawn.
    fw::WebView* showing = nullptr;  // the app view on top now, if it is to go
    for (QObject* child : main->widget()->children())
      for (const auto& [key, visible] : plan)
        if (fw::WebView* v = app.get_webview(app_label(key)); v && !visible && v->view() == child && v->is_visible())
          showing = v;
    std::erase_if(shell.awaiting_picture, [&](const auto& entry) {
      return entry.second.view.isNull() || entry.second.view != app.get_webview(app_label(entry.first)) ||
             std::find(plan.begin(), plan.end(), std::make_pair(entry.first, true)) == plan.end();
    });
    // The app shown comes up before the one it replaces goes.
    std::stable_partition(plan.begin(), plan.end(), [](const auto& entry) { return entry.second; });
    bool handing_over = false;  // the views shown now stay until the new one has drawn
    for (const auto& [key, visible] : plan) {
      fw::WebView* view = app.get_webview(app_label(key));
      if (!view) continue;
      view->set_bounds(area);
      if (visible) {
        if (showing && (!view->is_visible() || shell.awaiting_picture.count(key))) {
          handing_over = true;
          auto [waiting, first] = shell.awaiting_picture.try_emplace(key, Shell::AwaitingPicture{view});
          view->view()->stackUnder(showing->view());
          view->show();
          if (first) {
            // An earlier wait of a switch since undone must not end this one.
            const unsigned wait = waiting->second.wait = ++shell.picture_waits;
            fw::when_drawn_again(*view, kPictureWaitMs, [&app, key, wait] {
              auto& awaiting = shell_state(app).awaiting_picture;
              auto it = awaiting.find(key);
              if (it == awaiting.end() || it->second.wait != wait) return;
              awaiting.erase(it);
              layout_app_webviews(app);
            });
            // Closed before it drew: the one it was to replace must not stay.
            if (!view->property("qel_relayout_when_gone").toBool()) {
              view->setProperty("qel_relayout_when_gone", true);
              QObject::connect(view, &QObject::destroyed, &app,
                               [&app] { QTimer::singleShot(0, &app, [&app] { layout_app_webviews(app); }); });
            }
          }
          continue;
        }
        view->raise();
        view->show();
      } else {
        if (handing_over) continue;
        // Hiding the view that holds the keyboard would let Qt pass it on as a Tab
        // press, and the UI's page would focus its first control; the UI gets it
        // as it is instead, whatever the UI has focused for what now covers the app.
        if (view->view()->hasFocus())
          if (fw::WebView* ui = app.get_webview("shell")) ui->set_focus();
        view->hide();
      }
    }
  });
}

void set_shell_insets(fw::App& app, double left, double top, double right, double bottom) {
  Shell& shell = shell_state(app);
  {
    std::lock_guard lock(shell.mutex);
    // A NaN or infinity from a page must not poison the layout: it counts as 0 like a negative value.
    auto clamp = [](double v) { return v > 0 && std::isfinite(v) ? v : 0.0; };
    shell.state.insets = Insets{clamp(left), clamp(top), clamp(right), clamp(bottom)};
  }
  layout_app_webviews(app);
}

void set_covered(fw::App& app, bool covered) {
  Shell& shell = shell_state(app);
  {
    std::lock_guard lock(shell.mutex);
    shell.state.covered = covered;
  }
  layout_app_webviews(app);
}

void close_sso_app_webviews(fw::App& app) {
  Shell& shell = shell_state(app);
  std::vector<std::string> closed;
  app.run_on_main_thread([&] {
    for (const auto& row : shell.apps) {
      if (!row.sso) continue;
      if (fw::WebView* v = app.get_webview(app_label(row.key))) {
        v->close();
        closed.push_back(row.key);
      }
    }
  });
  {
    std::lock_guard lock(shell.mutex);
    for (const auto& key : closed) {
      shell.state.loaded.erase(key);
      shell.state.last_url.erase(key);
      if (shell.state.active == key) shell.state.active.reset();
    }
  }
  forget_full_screen_of(app, closed, false);
  app.emit_to("shell", "qel://closed", nlohmann::json(closed).dump());
}

void close_all_app_webviews(fw::App& app) {
  Shell& shell = shell_state(app);
  app.run_on_main_thread([&] {
    for (const auto& row : shell.apps)
      if (fw::WebView* v = app.get_webview(app_label(row.key))) v->close();
  });
  {
    std::lock_guard lock(shell.mutex);
    shell.state.loaded.clear();
    shell.state.last_url.clear();
    shell.state.active.reset();
  }
  forget_full_screen_of(app, {}, true);
}

namespace {

// The sign-out steps run on the UI thread, which must not wait for the disk:
// there the write is queued (when there is one to make); off it, as in a reset
// or a sign-out's first step, the answer comes after the write.
std::optional<std::string> write_wipe_step(fw::Store& store, bool changed) {
  if (fw::App::on_main_thread()) {
    if (changed) store.save_later();
    return std::nullopt;
  }
  QString error;
  if (!store.save(&error)) return error.toStdString();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> reset_session_store(fw::App& app, std::vector<std::pair<std::string, nlohmann::json>>* taken) {
  if (!app.stores()) return std::nullopt;
  QString error;
  auto store = app.stores()->open("session.json", &error);
  // Nothing is read from a file that cannot be: no sign-in of it counts.
  if (!store) return std::nullopt;
  if (taken) *taken = store->entries();
  store->clear();
  return write_wipe_step(*store, true);
}

void restore_session_store(fw::App& app, const std::vector<std::pair<std::string, nlohmann::json>>& taken) {
  if (!app.stores() || taken.empty()) return;
  QString error;
  auto store = app.stores()->open("session.json", &error);
  if (!store) return;
  for (const auto& [key, value] : taken) store->set(key, value);
  (void)store->save(nullptr);  // the file kept them when it could not take the reset either
}

namespace {

// The pages the UI lists as visited ("recent" in the settings) name what the
// last person read; the preferences beside them stay. On the main thread the
// first step has written already. A palette open meanwhile lists them no more.
std::optional<std::string> forget_recent_pages(fw::App& app) {
  (void)app.emit_to("overlay", "qel://signed-out", "null");
  if (!app.stores()) return std::nullopt;
  QString error;
  auto store = app.stores()->open("settings.json", &error);
  // A file that cannot be read lists nothing either, and is not overwritten.
  if (!store) return std::nullopt;
  return write_wipe_step(*store, store->remove("recent"));
}

}  // namespace

std::optional<std::string> commit_full_wipe(fw::App& app) {
  if (auto err = forget_recent_pages(app)) return err;
  return app.commit_browsing_data_clear();
}

std::optional<std::string> forget_visited_pages(fw::App& app) {
  std::optional<std::string> err = forget_recent_pages(app);
  // Kept over other closings for the window title; the next person's apps start unnamed.
  Shell& shell = shell_state(app);
  std::lock_guard lock(shell.mutex);
  shell.state.titles.clear();
  return err;
}

std::optional<std::string> emit_signed_out(fw::App& app) {
  std::optional<std::string> err = forget_visited_pages(app);
  (void)emit_to_shell(app, "qel://signed-out");
  return err;
}

std::optional<std::string> emit_to_shell(fw::App& app, const std::string& event) {
  return app.emit_to("shell", event, "null");
}

std::optional<std::string> emit_text(fw::App& app, const QString& label, const std::string& event,
                                     const std::string& text) {
  return app.emit_to(label, event, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> emit_to_shell_text(fw::App& app, const std::string& event, const std::string& text) {
  return emit_text(app, "shell", event, text);
}

}  // namespace qel::webviews
