// URL parsing as the unsubscribe guards rely on it: whatever the text, a parsed URL must read back to
// itself, an IP host must carry its address, and the safety predicates must answer.

#include "pelso/mail/mime/mailto.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// GMime's address parser runs here: allocations are unwound through it (slower; eight frames reach its
// allocator) so that the leak suppressions can tell a leak of its own from one of ours. To see a whole
// stack of a reported leak, run the input again with ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=8"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pelso::parse_special_host(text);
    auto url = pelso::parse_absolute_url(text);
    if (!url) return 0;
    auto again = pelso::parse_absolute_url(url->serialized);
    if (!again || again->serialized != url->serialized || again->host != url->host) __builtin_trap();
    bool ip_host = url->host_kind == pelso::UrlHostKind::Ipv4 || url->host_kind == pelso::UrlHostKind::Ipv6;
    if (ip_host != url->ip.has_value()) __builtin_trap();
    if (url->ip) {
        auto host = pelso::parse_special_host(*url->host);
        if (!host || !host->ip || !(*host->ip == *url->ip)) __builtin_trap();
    }
    // A one-click URL is always a web URL.
    if (pelso::mime::is_safe_one_click_url(*url) && !pelso::mime::is_safe_web_url(*url)) __builtin_trap();
    try {
        (void)pelso::mime::parse_mailto_action(*url);
    } catch (const pelso::Error&) {
    }
    return 0;
}
