/*
 * Converts Security to and from its JSON text, "tls" or "start_tls". Reading accepts a bare string
 * or a one-member object whose value is null.
 */
#include "pelso/provider/provider.hpp"

namespace pelso {

namespace {

constexpr std::string_view kTls = "tls";
constexpr std::string_view kStartTls = "start_tls";

Security security_named(std::string_view name) {
    if (name == kTls) return Security::Tls;
    if (name == kStartTls) return Security::StartTls;
    // Any other name throws, and the error lists the two accepted names.
    throw json::unknown_variant(name, {kTls, kStartTls});
}

}  // namespace

// Every value other than Tls is written as "start_tls".
std::string_view security_text(Security security) { return security == Security::Tls ? kTls : kStartTls; }

void to_json(json::Json& j, Security security) { j = std::string(security_text(security)); }

void read_value(const json::Json& v, Security& out) {
    if (v.is_string()) {
        out = security_named(v.get_ref<const std::string&>());
        return;
    }
    // A unit variant may also arrive in the tagged-object form {"tls": null}.
    if (v.is_object() && v.size() == 1) {
        auto member = v.begin();
        Security security = security_named(member.key());
        if (!member.value().is_null()) throw json::invalid_type(member.value(), "unit variant");
        out = security;
        return;
    }
    throw json::invalid_type(v, "enum Security");
}

}  // namespace pelso
