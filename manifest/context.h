#pragma once
// Everything the program compiles in about itself.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/app.h"
#include "framework/assets.h"

namespace qel::manifest {

inline constexpr std::string_view kProductName = "QEL";
// A release test builds the program twice more, as an older and a newer
// release signed by a throwaway key; the shipped build uses the values here.
#ifndef QEL_TEST_RELEASE_VERSION
inline constexpr std::string_view kVersion = "0.2.1";
#else
inline constexpr std::string_view kVersion = QEL_TEST_RELEASE_VERSION;
#endif
inline constexpr std::string_view kIdentifier = "com.velkaro.qel.desktop";
inline constexpr std::string_view kAuthors = "Quillmere";
inline constexpr std::string_view kDescription = "QEL Desktop: one native app for QEL Alvik, Belvi, Corra and Dessa";
inline constexpr std::string_view kPackageName = "qel-desktop";
inline constexpr std::string_view kAssetScheme = "qel";
inline constexpr std::string_view kApiOrigin = "https://api.velkaro.com";

// The update-signing public key (base64 of a minisign public-key file). Its
// secret half signs release packages and is kept away from the source tree.
#ifndef QEL_TEST_RELEASE_PUBKEY
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTU0MkRDQjZCNDdBNjY1OApSV1JZWm5xMHR0eENGZXlSQXNFRFp0S2h6UmxmUm84RzMzZFdMMzRXYTJTaHRqR29FWlJnUUJtVwo=";
#else
inline constexpr std::string_view kUpdaterPubkey = QEL_TEST_RELEASE_PUBKEY;
#endif

// The key with Unicode white space trimmed from both ends.
std::string trimmed_update_key();

// The updater's settings: {"endpoints": [...], "pubkey": "..."}.
nlohmann::json updater_settings();

// The compressed UI files, made by the build.
const fw::AssetTable& embedded_assets();

// `icon_error` receives why the default window icon could not be loaded, if it could not.
fw::Context build_generated_context(const fw::AssetTable& assets, std::string* icon_error = nullptr);

// Builds the context on a thread of its own with an 8 MiB stack.
fw::Context build_context_on_thread(std::string* icon_error = nullptr);

}  // namespace qel::manifest
