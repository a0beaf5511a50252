/*
 * Holds the desktop shell's fixed configuration and serves the embedded web application.
 * desktop_configuration is built once from compile-time constants and the service endpoints, and
 * build_desktop_context pairs it with the asset table and its parsed version.
 * serve_application_request decodes a request path, tries a few keys in the table and picks the
 * media type from the bytes or the extension. For HTML documents it also extends the policy's
 * script-src with that document's script hashes.
 */
#include "shell/context.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#ifndef PELSO_VERSION
#error PELSO_VERSION must be defined by the build
#endif

namespace pelso::desktop {

ServiceEndpoints& service_endpoints() {
    static ServiceEndpoints endpoints;
    return endpoints;
}

// No page of the application submits a form or sets a base address: both are refused, so a message's
// markup can never send the page's contents anywhere or redirect its relative addresses.
std::string content_security_policy() {
    return std::string("default-src 'self'; connect-src 'self' asset: http://asset.localhost ipc: "
                       "http://ipc.localhost ") +
           service_endpoints().usage_report_origin +
           "; img-src 'self' asset: http://asset.localhost data: http: https:; style-src 'self' "
           "'unsafe-inline' http: https:; font-src 'self' data: http: https:; frame-src 'self'; worker-src "
           "'self'; form-action 'none'; base-uri 'none'";
}

const DesktopConfiguration& desktop_configuration() {
    // Built on the first call only; its content_security_policy text includes the usage-report
    // origin that service_endpoints() held at that moment.
    static const DesktopConfiguration config{
        .product_name = std::string(kProductName),
        .version = PELSO_VERSION,
        .identifier = std::string(kIdentifier),
        .main_window = {.label = "main",
                        .url = std::string(kAppOrigin) + "/index.html",
                        .title = "Pelso",
                        .width = 1440,
                        .height = 900,
                        .min_width = 960,
                        .min_height = 640},
        .content_security_policy = content_security_policy(),
        .asset_scope_pattern = "$APPLOCALDATA/translation-models/**",
        .dev_server_url = std::string(kDevServerUrl),
        .updater_endpoint = service_endpoints().update_endpoint,
        .updater_public_key = service_endpoints().update_public_key,
        .usage_report_origin = service_endpoints().usage_report_origin,
    };
    return config;
}

SemanticVersion parse_version(std::string_view text) {
    SemanticVersion v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // Exactly three decimal parts are accepted: "1.2.3" gives 1, 2, 3; "1.2" fails at the
        // second part because the text ends before a dot; "1.2.3-beta" fails because the third
        // part does not reach the end; and "1..3" fails because from_chars finds no digits.
        if (ec != std::errc{} || (i < 2 && (next == end || *next != '.')) || (i == 2 && next != end))
            throw Error("invalid application version " + std::string(text), ErrorKind::invalid_input);
        p = next + 1;
    }
    return v;
}

DesktopContext build_desktop_context(EmbeddedAssetTable table) {
    const auto& config = desktop_configuration();
    return DesktopContext{config, table, parse_version(config.version), AccessList::application()};
}

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must be present and valid: "%41" becomes A, while a "%4" at the end or a
        // "%zz" is kept as it is.
        if (text[i] == '%' && i + 2 < text.size() &&
            text::is_ascii_hex_digit(text[i + 1]) && text::is_ascii_hex_digit(text[i + 2])) {
            bytes += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    // Escapes such as %FF can yield bytes that are not UTF-8, hence the pass through
    // text::utf8_lossy.
    return text::utf8_lossy(bytes);
}

std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> directives;
    size_t start = 0;
    // Directives are split on ';' and words on single spaces, with empty words skipped, so
    // "default-src  'self'" keeps one source. With policy "img-src data:" and hashes [h], the
    // result is "img-src data:; script-src 'self' h". An existing script-src keeps its sources,
    // gets 'self' only if it is absent, then gets the hashes.
    while (start <= policy.size()) {
        size_t semi = policy.find(';', start);
        std::string_view piece = policy.substr(start, semi == std::string_view::npos ? policy.npos : semi - start);
        piece = text::trim_ascii_whitespace(piece);
        if (!piece.empty()) {
            Directive d;
            size_t p = 0;
            bool first = true;
            while (p <= piece.size()) {
                size_t blank = piece.find(' ', p);
                std::string word(piece.substr(p, blank == std::string_view::npos ? piece.npos : blank - p));
                if (!word.empty()) {
                    if (first) d.name = word;
                    else d.sources.push_back(word);
                    first = false;
                }
                if (blank == std::string_view::npos) break;
                p = blank + 1;
            }
            directives.push_back(std::move(d));
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    auto it = std::find_if(directives.begin(), directives.end(), [](const Directive& d) { return d.name == "script-src"; });
    if (it == directives.end()) {
        directives.push_back({"script-src", {}});
        it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) it->sources.push_back("'self'");
    for (const auto& h : script_hashes) it->sources.push_back(h);
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

std::string media_type_for(std::string_view key, std::string_view bytes) {
    // Content is checked before the extension: first the wasm, PNG and WOFF/WOFF2 signatures, then
    // an HTML start after leading whitespace, compared in lowercase over 14 characters. A document
    // stored without .html is therefore still served as text/html.
    if (bytes.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
    {
        size_t i = 0;
        while (i < bytes.size() && text::is_ascii_whitespace(bytes[i])) ++i;
        const std::string head = text::ascii_lowercase(std::string_view(bytes).substr(i, 14));
        if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
    }
    auto dot = key.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "html") return "text/html";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_application_request(const EmbeddedAssetTable& table, std::string_view path) {
    std::string_view trimmed = path;
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string name = percent_decode_lossy(trimmed);
    // "" and "/" (the slash is trimmed first) both become index.html; one leading slash is dropped
    // so that key_of adds exactly one.
    if (name.empty()) name = "index.html";
    else if (name.front() == '/') name.erase(0, 1);
    auto key_of = [](const std::string& n) { return n.starts_with('/') ? n : "/" + n; };
    // For "/docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and finally
    // "/index.html", so any path with no matching entry is answered with the application's index
    // page.
    const std::string candidates[] = {key_of(name), key_of(name + ".html"), key_of(name + "/index.html"),
                                      key_of("index.html")};
    for (const auto& key : candidates) {
        auto bytes = table.get(key);
        if (!bytes) {
            spdlog::debug("asset {} not found", key);
            continue;
        }
        ServedAsset out{key, std::move(*bytes), {}, {}};
        out.content_type = media_type_for(out.key, out.bytes);
        // Only HTML documents get a policy, each with the script sources listed for its own key
        // plus the global ones.
        if (out.key.ends_with(".html"))
            out.content_security_policy =
                complete_policy(desktop_configuration().content_security_policy, table.script_hashes_for(out.key));
        return out;
    }
    spdlog::error("no document found for request path {}", path);
    return std::nullopt;
}

}  // namespace pelso::desktop
