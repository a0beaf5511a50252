#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelso {

// An absolute URL as the URL parser normalised it.
struct Url {
    std::string scheme;                 // lower case
    std::optional<std::string> host;    // lower case (ASCII) for the special schemes
    std::string serialized;
};

// Parses an absolute URL (RFC 3986, with the normalisations of http-like schemes: lower-case scheme
// and host, default port and dot segments removed, an empty path written as "/"). Schemes with an
// authority (http, https, ws, wss, ftp) must name a host. Nothing for anything else.
std::optional<Url> parse_absolute_url(std::string_view text);

}  // namespace pelso
