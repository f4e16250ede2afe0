/*
 * Runs the self-update flow in the background and on request. start_updater schedules a first
 * check after kFirstCheckMs, and each pass then schedules the next one kCheckPeriodMs after it
 * ends. check_for_update builds an updater that sends the install id header and stores any release
 * it finds in the shared Pending state. announce_update records the announced version in
 * settings.json so the UI can tell a repeat from a new finding. update_install takes the release
 * out of Pending, downloads and installs it, then blocks until the program quits.
 */
#include "src/updates.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>

#include "framework/clock.h"
#include "framework/log.h"
#include "framework/store.h"
#include "manifest/context.h"

namespace qel::updates {

namespace {

constexpr const char* kTarget = "qel_desktop_lib::updates";
constexpr const char* kInstallHeader = "x-qel-install";

// Null when the app has no stores; callers then skip persistence.
std::shared_ptr<fw::Store> settings_store(fw::App& app) {
  if (!app.stores()) return nullptr;
  return app.stores()->open("settings.json");
}

// The stored id when it is a string (used as it is), else a new one, stored.
std::string install_id(fw::App& app) {
  auto store = settings_store(app);
  // Without a store nothing is saved, and every check sends this same text.
  if (!store) return "unknown";
  auto v = store->get("installId");
  if (v && v->is_string()) return v->get<std::string>();
  // The new id is saved at once, so later checks and installs send the same id.
  std::string id = make_install_id();
  store->set("installId", id);
  store->save();
  return id;
}

// The doubled-brace fields are handed to the updater as they stand.
std::string endpoint() { return std::string(manifest::kApiOrigin) + "/desktop/update/{{target}}/{{arch}}/{{current_version}}"; }

// Declared ahead because schedule_check and check_and_reschedule call each other.
void check_and_reschedule(fw::App& app);

void schedule_check(fw::App& app, int ms) {
  // The timer only spawns the check, so the network work runs in the app's task instead of the
  // timer callback. App is captured by reference, so it must outlive every pending timer.
  fw::clock().single_shot(ms, nullptr, [&app] { app.spawn([&app] { check_and_reschedule(app); }); });
}

// One pass of the loop; the period runs from the end of this check.
void check_and_reschedule(fw::App& app) {
  CheckOutcome r = check_for_update(app);
  if (r.error) fw::log_warn(kTarget, "update check failed: " + *r.error);
  else if (r.info) announce_update(app, *r.info);
  // Rescheduled on error too, so one failed check does not end the loop.
  schedule_check(app, kCheckPeriodMs);
}

}  // namespace

std::uint64_t random_u64() { return QRandomGenerator::system()->generate64(); }

std::string make_install_id() {
  // 32 hex digits plus the terminator. %016llx zero-pads each value, so 0x1f becomes
  // 000000000000001f.
  char buf[33];
  const auto a = static_cast<unsigned long long>(random_u64());
  const auto b = static_cast<unsigned long long>(random_u64());
  std::snprintf(buf, sizeof buf, "%016llx%016llx", a, b);
  return buf;
}

CheckOutcome check_for_update(fw::App& app) {
  // A build without an update key gets an empty outcome: no error and no update.
  if (manifest::trimmed_update_key().empty()) return {};
  fw::updater::UpdaterBuilder builder(app);
  const QString url = QString::fromStdString(endpoint());
  if (!QUrl(url).isValid()) fw::fault("valid update endpoint");
  builder.endpoints({url});
  builder.header(kInstallHeader, install_id(app));
  builder.timeout_ms(kCheckTimeoutMs);
  fw::updater::Updater updater;
  if (auto e = builder.build(&updater)) return {e, std::nullopt};
  fw::updater::CheckResult r = updater.check();
  if (r.error) return {r.error, std::nullopt};
  if (!r.update) return {};
  // Copied out before r.update is moved into Pending.
  UpdateInfo info{r.update->version, r.update->current, r.update->notes, r.update->date};
  Pending& pending = app.state<Pending>();
  {
    std::lock_guard lock(pending.mutex);
    // Replaces any earlier pending release, so an install takes the latest one found.
    pending.update = std::move(r.update);
  }
  return {std::nullopt, std::move(info)};
}

nlohmann::ordered_json update_info_reply(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["current"] = info.current;
  // Missing notes or date become JSON null instead of absent keys, so the reply always has all
  // four keys.
  j["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nlohmann::ordered_json(nullptr);
  j["date"] = info.date ? nlohmann::ordered_json(*info.date) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::json update_announcement(const UpdateInfo& info, bool announce) {
  // nlohmann::json keeps object keys sorted: announce before info, and
  // current, date, notes, version inside it.
  nlohmann::json payload;
  // The text round trip turns the ordered object into the sorted type.
  payload["info"] = nlohmann::json::parse(update_info_reply(info).dump());
  payload["announce"] = announce;
  return payload;
}

void announce_update(fw::App& app, const UpdateInfo& info) {
  fw::log_info(kTarget, "update available: " + info.current + " -> " + info.version);
  bool announce = true;
  if (auto store = settings_store(app)) {
    auto v = store->get("updateAnnounced");
    // Repeats are muted only when the stored version equals this one. With 1.2.0 stored, finding
    // 1.2.0 gives false, and finding 1.3.0 stores 1.3.0 and gives true.
    if (v && v->is_string() && v->get<std::string>() == info.version) {
      announce = false;
    } else {
      store->set("updateAnnounced", info.version);
      store->save();
    }
  }
  app.emit_to("shell", "qel://update", update_announcement(info, announce).dump());
}

std::string update_check(fw::App& app) {
  CheckOutcome r = check_for_update(app);
  if (r.error) throw std::runtime_error(*r.error);
  // JSON null as text when there is no update.
  if (!r.info) return "null";
  announce_update(app, *r.info);
  return update_info_reply(*r.info).dump();
}

fw::updater::ProgressFn progress_reporter(fw::App& app) {
  // Each reporter keeps its own running total. With a total of 1000 and chunks of 250, it reports
  // the percent of 250 and then of 500. With no total, or a total of 0, nothing is sent.
  return [&app, downloaded = std::uint64_t{0}](std::uint64_t n, std::optional<std::uint64_t> total) mutable {
    downloaded += n;
    if (total && *total > 0)
      app.emit_to("shell", "qel://update-progress", std::to_string(fw::updater::percent(downloaded, *total)));
  };
}

std::string update_install(fw::App& app) {
  std::optional<fw::updater::Release> update;
  {
    Pending& pending = app.state<Pending>();
    std::lock_guard lock(pending.mutex);
    // The swap empties Pending under the lock, so only one install takes a release and a second
    // one throws.
    update.swap(pending.update);
  }
  if (!update) throw std::runtime_error("no update to install");

  auto on_chunk = progress_reporter(app);
  fw::updater::Updater updater;
  fw::updater::UpdaterBuilder builder(app);
  builder.endpoints({QString::fromStdString(endpoint())});
  builder.header(kInstallHeader, install_id(app));
  if (auto e = builder.build(&updater)) throw std::runtime_error(*e);
  if (auto e = updater.download_and_install(*update, on_chunk, [] {})) throw std::runtime_error(*e);

  fw::log_info(kTarget, "update installed; restarting");
  // No answer reaches the page: wait here until the event loop has ended, so
  // the reply below is never delivered.
  auto ended = std::make_shared<std::promise<void>>();
  // Because of the direct connection, the promise is set on the thread that emits aboutToQuit. The
  // shared pointer keeps the promise alive inside the lambda.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [ended] { ended->set_value(); }, Qt::DirectConnection);
  app.restart();
  // Blocks this command until the event loop ends.
  ended->get_future().wait();
  return "null";
}

void start_updater(fw::App& app) {
  if (manifest::trimmed_update_key().empty()) return;
  schedule_check(app, kFirstCheckMs);
}

}  // namespace qel::updates
