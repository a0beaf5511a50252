#pragma once

#include "shell/access_list.hpp"
#include "shell/assets.hpp"

#include <string>
#include <string_view>

namespace pelso::desktop {

inline constexpr std::string_view kProductName = "Pelso";
inline constexpr std::string_view kIdentifier = "dev.pelso.mail";
inline constexpr std::string_view kPackageName = "pelso-desktop";
// The application protocol: every page and asset of the web application is served under this origin.
inline constexpr std::string_view kAppScheme = "pelso";
inline constexpr std::string_view kAppOrigin = "pelso://localhost";
// Reads installed language packs; served only inside the asset scope.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";
inline constexpr std::string_view kUsageReportOrigin = "https://usage.pelso.dev";
inline constexpr std::string_view kUpdateEndpoint = "https://updates.pelso.dev/linux/latest/latest.json";
// The minisign public key that signs update packages (base64 of its two lines).
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDFDQkMzRkE2MDlGM0I3M0IKUldRN3QvTUpwais4SE13eEpRTWVGOFUvdXdrRHF3bHkrT1Njc2lGMXNnUW9UUWMwWkg3ejV5aDcK";

// The update service and the usage-report service the program talks to. Release builds keep the values
// above; the test build sets its local servers and test key here before the configuration is first read.
struct ServiceEndpoints {
    std::string update_endpoint{kUpdateEndpoint};
    std::string update_public_key{kUpdatePublicKey};
    std::string usage_report_origin{kUsageReportOrigin};
};
ServiceEndpoints& service_endpoints();

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct DesktopConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig main_window;
    std::string content_security_policy;
    // "$APPLOCALDATA/translation-models/**", resolved against the local data directory at start.
    std::string asset_scope_pattern;
    std::string dev_server_url;
    std::string updater_endpoint;
    std::string updater_public_key;
    // Where the web application sends the opt-in usage report ("/v1/usage").
    std::string usage_report_origin;
};

struct SemanticVersion {
    int major = 0, minor = 0, patch = 0;
};

struct DesktopContext {
    DesktopConfiguration configuration;
    EmbeddedAssetTable assets;
    SemanticVersion version;
    AccessList access;
};

// The policy every HTML document is served with, before script-src is completed from the asset table.
std::string content_security_policy();
const DesktopConfiguration& desktop_configuration();
SemanticVersion parse_version(std::string_view text);
// Arranges constant data only: no input or output, no decompression.
DesktopContext build_desktop_context(EmbeddedAssetTable table);

struct ServedAsset {
    std::string key;
    std::string bytes;
    std::string content_type;
    std::string content_security_policy;  // empty for everything but HTML documents
};

// Maps a request path of the application protocol to an entry of the table, falling back to the
// single page, and completes the document's policy with the script hashes. Nothing when even
// "/index.html" is missing (a broken table).
std::optional<ServedAsset> serve_application_request(const EmbeddedAssetTable& table, std::string_view path);

// The policy text with "script-src" completed for one document.
std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_hashes);
std::string media_type_for(std::string_view key, std::string_view bytes);
// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace pelso::desktop
