#pragma once
// Signed self-updates: the check against the provider's update service, the
// announcement to the UI, download and install on request, and the loop that
// checks in the background.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "framework/app.h"
#include "framework/updater.h"

namespace qel::updates {

// The update found by the last check, waiting to be installed.
struct Pending {
  static constexpr const char* kStateName = "qel_desktop_lib::updates::Pending";
  std::mutex mutex;
  std::optional<fw::updater::Release> update;
};

struct UpdateInfo {
  std::string version;
  std::string current;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};

struct CheckOutcome {
  std::optional<std::string> error;
  std::optional<UpdateInfo> info;  // none: no update
};

inline constexpr int kFirstCheckMs = 45'000;
inline constexpr int kCheckPeriodMs = 21'600'000;
inline constexpr int kCheckTimeoutMs = 20'000;

// One check; a found update is left in Pending before it returns.
CheckOutcome check_for_update(fw::App& app);
// Logs the finding and sends qel://update, new or not to this installation.
void announce_update(fw::App& app, const UpdateInfo& info);

// The update_check reply ({version, current, notes, date}) and the event's payload (keys sorted).
nlohmann::ordered_json update_info_reply(const UpdateInfo& info);
nlohmann::json update_announcement(const UpdateInfo& info, bool announce);

// The download's progress callback of update_install: the whole percent of
// each chunk to the UI while the size is known.
fw::updater::ProgressFn progress_reporter(fw::App& app);

// Command bodies: the reply as JSON text; a failure throws its text.
std::string update_check(fw::App& app);
// On success the program restarts and the page gets no answer.
std::string update_install(fw::App& app);

// Starts the background checks when this build has an update key.
void start_updater(fw::App& app);

// 32 lower-case hexadecimal digits from two random 64-bit values.
std::string make_install_id();
std::uint64_t random_u64();

}  // namespace qel::updates
