#pragma once

namespace fw {
class App;
// Serves the compiled-in assets on the app's custom scheme, with the page's
// Content-Security-Policy put into every HTML page.
void install_asset_protocol(App& app);
}  // namespace fw
