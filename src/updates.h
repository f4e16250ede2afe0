#pragma once
// The update found by the last check, waiting to be installed.

#include <mutex>
#include <optional>
#include <string>

namespace qel::updates {

// What the update service offered, as the updater keeps it.
struct UpdateOffer {
  std::string version;
  std::string current;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;
};

struct Pending {
  static constexpr const char* kStateName = "qel_desktop_lib::updates::Pending";
  std::mutex mutex;
  std::optional<UpdateOffer> update;
};

}  // namespace qel::updates
