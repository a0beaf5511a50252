/*
 * Turns a ComposeMessage, read from JSON here, into the exact bytes of an outgoing MIME message
 * plus its SMTP envelope. Addresses are checked first, then GMime builds a multipart/mixed tree: a
 * multipart/alternative body (plain text, and HTML alone or in multipart/related with its data:
 * images turned into cid parts), followed by the attachments. Each non-empty attachment is built
 * around a small random placeholder whose base64 line is then found in GMime's output and replaced
 * with the caller's own base64 text, so large attachments are never decoded into memory. The
 * result is a FormattedMessage, a list of text pieces and base64 pieces that its Reader streams
 * out with CR LF line breaks added on the fly.
 */
#include "pelso/mail/mime/compose.hpp"

#include "mail/mime/gmime_support.hpp"
#include "pelso/support/text.hpp"
#include "pelso/mail/mime/attachments.hpp"
#include "pelso/mail/mime/html_resources.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/random.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <type_traits>
#include <utility>

namespace pelso::mime {

namespace {

using detail::GPtr;

// invalid_input marks caller mistakes, and budget marks size or count limits, so callers can tell
// the two apart.
Error invalid(std::string message) { return Error(std::move(message), ErrorKind::invalid_input); }
Error too_large(std::string message) { return Error(std::move(message), ErrorKind::budget); }

Error item_limit_error() {
    return too_large("a message can include at most " + std::to_string(kMaxComposeItems) + " attachments");
}
Error inline_size_error() {
    // The limits are printed in whole MiB, rounded down by the shift.
    return too_large("inline image exceeds the " + std::to_string(kMaxComposeItemBytes >> 20) +
                     " MiB attachment limit");
}
Error total_size_error() {
    return too_large("attachments exceed the " + std::to_string(kMaxComposeTotalBytes >> 20) + " MiB total limit");
}

// What the strict decoder refuses, for the cause line under the caller's message.
constexpr std::string_view kBase64Problem = "expected standard padded base64 without white space";

using text::ascii_lower;
using text::iequals;
std::string ascii_lowered(std::string_view s) { return text::ascii_lowercase(s); }

bool has_control(std::string_view s) {
    // Bytes from 0x80 up pass, so UTF-8 text is not counted as control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A domain as an address may carry it: DNS labels (UTF-8 labels of an internationalised name allowed),
// or an address literal in brackets.
bool valid_domain(std::string_view domain) {
    // At most 253 bytes; a bracketed literal is checked only for its brackets, for having
    // something between them and for no control bytes.
    if (domain.empty() || domain.size() > 253) return false;
    if (domain.front() == '[') return domain.size() > 2 && domain.back() == ']' && !has_control(domain);
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = domain.find('.', start);
        std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Every label must hold 1 to 63 bytes and may not start or end with '-', so "example.com."
        // fails on its empty last label.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label) {
            bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The set includes '.', so callers must refuse leading, trailing and doubled dots themselves.
    return std::string_view("!#$%&'*+-./=?^_`{|}~").find(c) != std::string_view::npos;
}

// The at signs of the address the text gives (the part in angle brackets, else the whole text) outside
// quoted strings. The MIME library reads "a@b@example.com" as the address "a@b" and drops the rest.
std::size_t unquoted_at_signs(std::string_view text) {
    // With angle brackets, only the text after the last '<' is counted, so a display name such as
    // "a@b <c@d>" counts 1.
    if (std::size_t open = text.rfind('<'); open != std::string_view::npos) text = text.substr(open + 1);
    std::size_t count = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Inside quotes a backslash skips the next character, so an escaped quote does not end the
        // quoted string.
        if (quoted && text[i] == '\\') ++i;
        else if (text[i] == '"') quoted = !quoted;
        else if (!quoted && text[i] == '@') ++count;
    }
    return count;
}

// Step one of the recipient rule: exactly one mailbox as the MIME library parses it, with a local part
// of at most 64 bytes (longer ones are the fallback's), a valid domain, and nothing of the written
// address left out.
std::optional<Mailbox> parse_mailbox(std::string_view text) {
    // The at-sign count is checked before GMime is called, because GMime would quietly accept a
    // shortened address.
    if (text.empty() || has_control(text) || unquoted_at_signs(text) != 1) return std::nullopt;
    detail::ensure_gmime();
    // The copy gives GMime a NUL-terminated string.
    std::string owned(text);
    GPtr<InternetAddressList> list(internet_address_list_parse(detail::parser_options(), owned.c_str()));
    if (!list || internet_address_list_length(list.get()) != 1) return std::nullopt;
    InternetAddress* entry = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) return std::nullopt;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
    if (!addr) return std::nullopt;
    std::string address(addr);
    std::size_t at = address.rfind('@');
    // An at-sign beyond byte 64 means a local part longer than 64 bytes, which is left to
    // parse_long_local_part.
    if (at == std::string::npos || at == 0 || at > 64 || has_control(address)) return std::nullopt;
    // Spaces, angle brackets, commas or semicolons are allowed only inside a quoted local part.
    if (address.find_first_of(" <>,;") != std::string::npos && address.front() != '"') return std::nullopt;
    if (!valid_domain(std::string_view(address).substr(at + 1))) return std::nullopt;
    Mailbox out;
    out.address = std::move(address);
    // An empty display name is stored as no name.
    if (const char* name = internet_address_get_name(entry); name && *name) out.name = name;
    return out;
}

// Step two: a bare address whose local part is longer than the usual 64 bytes.
std::optional<Mailbox> parse_long_local_part(std::string_view text) {
    std::size_t at = text.find('@');
    // Only local parts of 65 bytes or more are handled here, with the whole address at most 320
    // bytes; shorter ones are parse_mailbox's.
    if (at == std::string_view::npos || at < 65 || text.size() > 320) return std::nullopt;
    std::string_view local = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    // The local part must be a dot-atom with no empty dot-separated piece; a second '@' ends up in
    // the domain and fails valid_domain.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return std::nullopt;
    for (char c : local)
        if (!atext(c)) return std::nullopt;
    if (!valid_domain(domain)) return std::nullopt;
    // A bare address has no display name, and only the domain is lower-cased.
    return Mailbox{std::nullopt, std::string(local) + "@" + ascii_lowered(domain)};
}

Mailbox parse_account_address(std::string_view email) {
    auto parsed = parse_mailbox(email);
    if (!parsed) parsed = parse_long_local_part(email);
    if (!parsed) throw invalid("invalid email address").with_context("account email address cannot be parsed");
    return *parsed;
}

// Decodes %XX escapes with either case of hex digit, so "a%20b" gives "a b"; a '%' not followed by
// two hex digits is copied as it is.
std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = ascii_lower(c);
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]);
            int lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::optional<std::string> base64_to_string(std::string_view text) {
    // The buffer is sized for the most the text can decode to and trimmed to the real length; no
    // value is returned when the decoder refuses the text.
    std::string out(base64_decoded_capacity(text), '\0');
    auto n = base64_decode_into(text, reinterpret_cast<std::uint8_t*>(out.data()));
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

// --- GMime building blocks

GPtr<GMimeContentType> content_type_of(std::string_view type) {
    // The result can be null when GMime cannot parse the type.
    std::string owned(type);
    return GPtr<GMimeContentType>(g_mime_content_type_parse(detail::parser_options(), owned.c_str()));
}

bool builder_accepts_type(std::string_view type) {
    auto ct = content_type_of(type);
    if (!ct) return false;
    const char* t = g_mime_content_type_get_media_type(ct.get());
    const char* s = g_mime_content_type_get_media_subtype(ct.get());
    // A type needs both a media type and a subtype, so "image" alone is refused and the caller
    // falls back to text/plain.
    return t && *t && s && *s;
}

// The text goes in as the UTF-8 it is: the library's own text setter would re-encode it to the
// narrowest charset it finds (ISO-8859-1 for most European text).
GPtr<GMimeObject> text_part(const char* subtype, const std::string& text) {
    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    // The byte array is handed to the memory stream, and GMime frees it together with the stream.
    GByteArray* array = g_byte_array_sized_new(static_cast<guint>(text.size()));
    g_byte_array_append(array, reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()));
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), wrapper.get());
    g_mime_text_part_set_charset(part.get(), "utf-8");
    // Transfer encodings keep the formatted message 7-bit, so no server needs 8BITMIME for it.
    GMimeContentEncoding encoding = g_mime_part_get_best_content_encoding(GMIME_PART(part.get()),
                                                                         GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), encoding);
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

struct ByteArrayFree {
    void operator()(GByteArray* a) const {
        // TRUE frees the data buffer together with the array.
        if (a) g_byte_array_free(a, TRUE);
    }
};
using ByteArray = std::unique_ptr<GByteArray, ByteArrayFree>;

// The decoded size of strict base64 text, checked in pieces so that no decoded copy of a large
// attachment is made; none when the strict decoder would refuse the whole text.
std::optional<std::uint64_t> checked_base64_size(std::string_view text) {
    // Each piece is a multiple of 4 characters, so pieces split on quad boundaries and each
    // decodes alone; a 100000-character text is checked as 65536 and 34464 characters.
    constexpr std::size_t kPieceChars = 64 * 1024;  // whole quads
    if (text.size() % 4 != 0) return std::nullopt;
    // 16384 quads decode to at most 49152 bytes, which is the scratch size on the stack.
    std::uint8_t scratch[kPieceChars / 4 * 3];
    std::uint64_t total = 0;
    for (std::size_t start = 0; start < text.size(); start += kPieceChars) {
        std::string_view piece = text.substr(start, kPieceChars);
        // Padding belongs to the last quad of the whole text only.
        if (start + piece.size() < text.size() && piece.find('=') != std::string_view::npos) return std::nullopt;
        auto n = base64_decode_into(piece, scratch);
        if (!n) return std::nullopt;
        total += *n;
    }
    return total;
}

GPtr<GMimeObject> binary_part(std::string_view content_type, ByteArray data) {
    auto ct = content_type_of(content_type);
    GPtr<GMimePart> part(g_mime_part_new());
    g_mime_object_set_content_type(GMIME_OBJECT(part.get()), ct.get());
    // The stream takes over the array, and base64 is forced so the output's line layout is the one
    // the placeholder splice expects.
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(data.release()));
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part.get(), wrapper.get());
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

GPtr<GMimeObject> binary_part(std::string_view content_type, std::string_view data) {
    ByteArray array(g_byte_array_sized_new(static_cast<guint>(data.size())));
    g_byte_array_append(array.get(), reinterpret_cast<const guint8*>(data.data()), static_cast<guint>(data.size()));
    return binary_part(content_type, std::move(array));
}

// An attachment's content stands in the formatted text as a placeholder: random bytes whose base64 line
// is unique in the message. Its line and CR LF are then replaced by the content's own base64 lines, which
// is what the MIME library writes for the content itself (lines of 76 characters, CR LF after the last).
struct Placeholder {
    // 48 random bytes encode to 64 characters, which fit on one 76-character line and so appear in
    // the output as a single line.
    std::string bytes;
    std::string line;  // base64 of `bytes` with its CR LF
    // The index into ComposeMessage::attachments whose base64 replaces this placeholder.
    std::size_t attachment = 0;
};

Placeholder new_placeholder(std::size_t attachment) {
    Placeholder p;
    p.bytes.resize(48);  // one line of 64 characters
    fill_random(reinterpret_cast<std::uint8_t*>(p.bytes.data()), p.bytes.size());
    p.line = base64_encode(p.bytes) + "\r\n";
    p.attachment = attachment;
    return p;
}

void add(GMimeMultipart* multipart, const GPtr<GMimeObject>& child) { g_mime_multipart_add(multipart, child.get()); }

GPtr<GMimeMultipart> multipart(const char* subtype) { return GPtr<GMimeMultipart>(g_mime_multipart_new_with_subtype(subtype)); }

void add_mailbox(InternetAddressList* list, const Mailbox& mailbox) {
    GPtr<InternetAddress> address(
        internet_address_mailbox_new(mailbox.name ? mailbox.name->c_str() : nullptr, mailbox.address.c_str()));
    // A UTF-8 charset lets non-ASCII display names be written as encoded words.
    internet_address_set_charset(address.get(), "utf-8");
    internet_address_list_add(list, address.get());
}

// A Message-ID that no one else generates: 128 random bits at the sender's own domain.
std::string new_message_id(const std::string& address) {
    // The domain is the part after the last '@'; a v4 UUID with its hyphens removed gives 32 hex
    // characters before it.
    std::string domain = address.substr(address.rfind('@') + 1);
    std::string id = Uuid::new_v4().to_string();
    std::erase(id, '-');
    return id + "@" + domain;
}

// "In-Reply-To" and "References" are written as given; a line break in them would start a header line
// of the caller's choosing.
void check_header_value(const std::optional<std::string>& value, std::string_view key) {
    // A CR or LF anywhere in the value is refused.
    if (value && value->find_first_of("\r\n") != std::string::npos)
        throw invalid(std::string(key) + " must not contain line breaks");
}

// `estimate`: the expected size, so that the buffer is not grown and copied over and over.
std::string formatted_bytes(GMimeMessage* message, std::size_t estimate) {
    // The default format options are cloned so that switching to CR LF line endings leaves GMime's
    // shared defaults unchanged.
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(static_cast<guint>(estimate))));
    GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_object_write_to_stream(GMIME_OBJECT(message), options, stream.get());
    g_mime_format_options_free(options);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    // The stream's buffer is copied into the returned string before the stream is released.
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

std::vector<std::string> read_string_list(const json::Json& v) {
    // Anything other than an array, or any element that is not a string, throws.
    if (!v.is_array()) throw json::invalid_type(v, "a sequence");
    std::vector<std::string> out;
    for (const auto& item : v) out.push_back(json::read_as<std::string>(item));
    return out;
}

}  // namespace

void read_value(const json::Json& value, ComposeAttachment& out) {
    json::ObjectReader r(value, "ComposeAttachment");
    // Copying form: the base64 content is copied out of `value`.
    out.filename = r.required<std::string>("filename");
    out.mime_type = r.required<std::string>("mime_type");
    out.content_base64 = r.required<std::string>("content_base64");
}

void read_value(json::Json&& value, ComposeAttachment& out) {
    json::ObjectReader r(value, "ComposeAttachment");
    out.filename = r.required<std::string>("filename");
    out.mime_type = r.required<std::string>("mime_type");
    // `value` is the caller's to give up, so its member may be emptied.
    auto* content = const_cast<json::Json*>(r.find("content_base64"));
    if (!content) throw json::missing_field("content_base64");
    json::read_value(std::move(*content), out.content_base64);
}

namespace {

// Shared by the copying and the consuming read, so both check the same things in the same order.
template <class J>
void read_compose_message(J&& value, ComposeMessage& out) {
    // Both public read_value overloads pass an lvalue, so J is const for the copying form and
    // non-const for the consuming one.
    json::ObjectReader r(value, "ComposeMessage");
    const json::Json* id = r.find("account_id");
    if (!id) throw json::missing_field("account_id");
    if (!id->is_string()) throw json::invalid_type(*id, "a formatted UUID string");
    // A string that is not a valid UUID throws invalid_input instead of a JSON type error.
    auto parsed = Uuid::parse(id->get_ref<const std::string&>());
    if (!parsed) throw invalid("UUID parsing failed: invalid UUID text");
    out.account_id = *parsed;
    auto list = [&](std::string_view key, bool required) {
        const json::Json* v = r.find(key);
        if (!v) {
            if (required) throw json::missing_field(key);
            return std::vector<std::string>{};
        }
        return read_string_list(*v);
    };
    // "to" is required, while "cc" and "bcc" default to empty when absent.
    out.to = list("to", true);
    out.cc = list("cc", false);
    out.bcc = list("bcc", false);
    out.subject = r.required<std::string>("subject");
    out.body_text = r.required<std::string>("body_text");
    out.body_html = r.optional<std::string>("body_html");
    out.in_reply_to = r.optional<std::string>("in_reply_to");
    out.references = r.optional<std::string>("references");
    // Cleared first so that reading into a reused ComposeMessage does not keep older attachments.
    out.attachments.clear();
    if (const json::Json* v = r.find("attachments")) {
        if (!v->is_array()) throw json::invalid_type(*v, "a sequence");
        // The const_cast allows each item to be moved from when J is non-const; for a const J the
        // items are only read.
        for (auto& item : const_cast<json::Json&>(*v)) {
            ComposeAttachment attachment;
            if constexpr (std::is_const_v<std::remove_reference_t<J>>) read_value(std::as_const(item), attachment);
            else read_value(std::move(item), attachment);
            out.attachments.push_back(std::move(attachment));
        }
    }
}

}  // namespace

void read_value(const json::Json& value, ComposeMessage& out) { read_compose_message(value, out); }

void read_value(json::Json&& value, ComposeMessage& out) { read_compose_message(value, out); }

Mailbox parse_recipient_mailbox(std::string_view text) {
    if (auto m = parse_mailbox(text)) return *m;
    if (auto m = parse_long_local_part(text)) return *m;
    throw invalid("invalid recipient email address");
}

OutboundInlineImages decode_outbound_inline_images(std::string_view html) {
    // Key: the reference lower-cased; value: its first spelling.
    std::map<std::string, std::string> found;
    bool ambiguous = false;
    // Keys are lower-cased references, so the same data URL spelled in two letter cases is refused
    // as ambiguous.
    for_each_html_resource_reference(html, [&](std::string_view ref) {
        if (!text::istarts_with(ref, "data:image/")) return;
        auto [it, inserted] = found.emplace(ascii_lowered(ref), std::string(ref));
        if (!inserted && it->second != ref) ambiguous = true;
    });
    if (ambiguous) throw invalid("ambiguous inline image data URLs");
    // The count is checked before any payload is decoded.
    if (found.size() > kMaxComposeItems) throw item_limit_error();

    OutboundInlineImages out;
    std::map<std::string, std::string> replacements;
    std::uint64_t total = 0;
    std::size_t number = 0;
    // The map iterates in lower-cased key order, so content-id numbers follow that order, not the
    // order in the HTML.
    for (const auto& [key, spelling] : found) {
        std::size_t comma = spelling.find(',');
        if (comma == std::string::npos) throw invalid("inline image data URL is missing its payload");
        std::string_view payload = std::string_view(spelling).substr(comma + 1);
        // Skips "data:"; for "data:image/png;base64,AAAA" the media text is "image/png;base64",
        // split into "image/png" and "base64".
        std::string_view media = std::string_view(spelling).substr(5, comma - 5);
        std::vector<std::string_view> pieces;
        for (std::size_t start = 0;;) {
            std::size_t semi = media.find(';', start);
            pieces.push_back(media.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
            if (semi == std::string_view::npos) break;
            start = semi + 1;
        }
        std::string type = safe_mime_type(pieces[0]);
        // The type must come back from safe_mime_type unchanged apart from letter case, and must
        // be an image type.
        if (!iequals(type, pieces[0]) || !type.starts_with("image/"))
            throw invalid("inline image data URL has an unsafe MIME type");
        bool is_base64 = false;
        // Any parameter named base64 selects base64; otherwise the payload is percent-decoded.
        for (std::size_t i = 1; i < pieces.size(); ++i) is_base64 = is_base64 || iequals(pieces[i], "base64");

        std::string data;
        if (is_base64) {
            // The encoded length is capped before decoding, and the decoded size and running total
            // are checked after.
            if (payload.size() > kMaxInlineBase64Chars) throw inline_size_error();
            auto decoded = base64_to_string(payload);
            if (!decoded)
                throw Error("inline image data is not valid base64", {std::string(kBase64Problem)},
                            ErrorKind::invalid_input);
            data = std::move(*decoded);
        } else {
            if (payload.size() > kMaxInlinePercentChars) throw inline_size_error();
            data = percent_decode(payload);
        }
        if (data.size() > kMaxComposeItemBytes) throw inline_size_error();
        total += data.size();
        if (total > kMaxComposeTotalBytes) throw total_size_error();

        std::string content_id = "pelso-inline-" + Uuid::new_v4().to_string() + "-" + std::to_string(number++) + "@" +
                                 std::string(kInlineContentIdDomain);
        // Each reference is rewritten to cid: plus its new content id, which the related part
        // below carries.
        replacements.emplace(key, "cid:" + content_id);
        out.images.push_back(DecodedInlineImage{std::move(content_id), std::move(type), std::move(data)});
    }
    out.html = rewrite_html_resource_references(html, replacements);
    return out;
}

BuiltMessage build_compose_message(const Account& account, const ComposeMessage& message) {
    // The copying overload builds from a copy so that the consuming overload can move attachment
    // text out.
    ComposeMessage copy = message;
    return build_compose_message(account, std::move(copy));
}

BuiltMessage build_compose_message(const Account& account, ComposeMessage&& input) {
    detail::ensure_gmime();
    BuiltMessage built;

    // 1. Originator.
    Mailbox from = parse_account_address(account.email);
    // The account's display name replaces any name parsed from its email, and an empty display
    // name leaves no name.
    if (!account.display_name.empty()) from.name = account.display_name;
    else from.name.reset();

    // 2-3. Recipients and envelope.
    std::vector<Mailbox> to, cc;
    for (const auto& r : input.to) to.push_back(parse_recipient_mailbox(r));
    for (const auto& r : input.cc) cc.push_back(parse_recipient_mailbox(r));
    built.envelope.from = from.address;
    for (const auto& m : to) built.envelope.to.push_back(m.address);
    for (const auto& m : cc) built.envelope.to.push_back(m.address);
    // Bcc addresses are checked and added to the envelope only; they never become a header.
    for (const auto& r : input.bcc) built.envelope.to.push_back(parse_recipient_mailbox(r).address);
    // The envelope needs at least one recipient across to, cc and bcc.
    if (built.envelope.to.empty()) throw invalid("missing destination address, invalid envelope");

    // 4. Reply references, refused before anything is built when they would add header lines.
    check_header_value(input.in_reply_to, "in_reply_to");
    check_header_value(input.references, "references");

    // 5. Body.
    auto alternative = multipart("alternative");
    add(alternative.get(), text_part("plain", input.body_text));
    std::vector<DecodedInlineImage> images;
    if (input.body_html) {
        OutboundInlineImages inline_images = decode_outbound_inline_images(*input.body_html);
        images = std::move(inline_images.images);
        auto html = text_part("html", inline_images.html);
        // Without inline images the HTML sits directly in the alternative part; with them it goes
        // first in multipart/related, followed by one inline part per image under its content id.
        if (images.empty()) {
            add(alternative.get(), html);
        } else {
            auto related = multipart("related");
            add(related.get(), html);
            for (const auto& image : images) {
                auto part = binary_part(image.content_type, image.data);
                g_mime_part_set_content_id(GMIME_PART(part.get()), image.content_id.c_str());
                g_mime_object_set_disposition(part.get(), "inline");
                add(related.get(), part);
            }
            GPtr<GMimeObject> related_object(GMIME_OBJECT(related.release()));
            add(alternative.get(), related_object);
        }
    }

    // 8. Items, counted before any attachment is decoded.
    if (images.size() + input.attachments.size() > kMaxComposeItems) throw item_limit_error();

    // 6, 9. The top level and the attachments.
    auto mixed = multipart("mixed");
    GPtr<GMimeObject> alternative_object(GMIME_OBJECT(alternative.release()));
    add(mixed.get(), alternative_object);
    std::uint64_t total = 0;
    // text_bytes estimates the formatted size: each image adds 4/3 of its bytes in 78-byte lines
    // plus 80, so 3000 bytes give 4000 characters, 52 lines, 4056 + 80 = 4136.
    std::size_t text_bytes = input.body_text.size() + (input.body_html ? input.body_html->size() : 0);
    for (const auto& image : images) {
        total += image.data.size();
        text_bytes += image.data.size() / 3 * 4 / 76 * 78 + 80;
    }
    std::vector<Placeholder> placeholders;
    for (std::size_t i = 0; i < input.attachments.size(); ++i) {
        const ComposeAttachment& a = input.attachments[i];
        // The decoded size is found without decoding a full copy, and the total includes the
        // inline images counted above.
        auto size = checked_base64_size(a.content_base64);
        if (!size)
            throw Error("attachment data is not valid base64", {std::string(kBase64Problem)}, ErrorKind::invalid_input);
        if (*size > kMaxComposeItemBytes)
            throw too_large(a.filename + " exceeds the " + std::to_string(kMaxComposeItemBytes >> 20) +
                            " MiB attachment limit");
        total += *size;
        if (total > kMaxComposeTotalBytes) throw total_size_error();
        std::string type = safe_mime_type(a.mime_type);
        // A type GMime cannot use falls back to UTF-8 plain text rather than failing the message.
        if (!builder_accepts_type(type)) type = "text/plain; charset=utf-8";
        // The index is passed so that a filename which sanitises to nothing can still be named.
        std::string filename = safe_attachment_filename(a.filename, i);
        // An empty content is written by the library itself (no lines at all).
        GPtr<GMimeObject> part;
        if (*size == 0) {
            part = binary_part(type, std::string_view());
        } else {
            placeholders.push_back(new_placeholder(i));
            // GMime encodes the 48 placeholder bytes, and their base64 line is swapped for the
            // real content after formatting.
            part = binary_part(type, placeholders.back().bytes);
        }
        g_mime_object_set_disposition(part.get(), "attachment");
        g_mime_part_set_filename(GMIME_PART(part.get()), filename.c_str());
        // Non-ASCII names are written as RFC 2231 UTF-8 parameters.
        if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part.get()))
            if (GMimeParam* p = g_mime_param_list_get_parameter(g_mime_content_disposition_get_parameters(d), "filename"))
                g_mime_param_set_charset(p, "UTF-8");
        if (GMimeContentType* ct = g_mime_object_get_content_type(part.get()))
            if (GMimeParam* p = g_mime_param_list_get_parameter(g_mime_content_type_get_parameters(ct), "name"))
                g_mime_param_set_charset(p, "UTF-8");
        add(mixed.get(), part);
    }

    // TRUE asks GMime for its pretty-header mode.
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    add_mailbox(g_mime_message_get_from(message.get()), from);
    for (const auto& m : to) add_mailbox(g_mime_message_get_to(message.get()), m);
    for (const auto& m : cc) add_mailbox(g_mime_message_get_cc(message.get()), m);
    g_mime_message_set_subject(message.get(), input.subject.c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_utc();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    // The generated id is also returned in BuiltMessage so the caller knows which Message-ID was
    // sent.
    built.message_id = new_message_id(from.address);
    g_mime_message_set_message_id(message.get(), built.message_id.c_str());
    if (input.in_reply_to)
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "In-Reply-To", input.in_reply_to->c_str(), nullptr);
    if (input.references)
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", input.references->c_str(), nullptr);
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "MIME-Version", "1.0", nullptr);
    GPtr<GMimeObject> mixed_object(GMIME_OBJECT(mixed.release()));
    g_mime_message_set_mime_part(message.get(), mixed_object.get());

    // Text grows by up to twice in its transfer encoding; images by base64's 4/3 and a CR LF per line.
    constexpr std::size_t kHeadroomBytes = 64 * 1024;
    std::string text = formatted_bytes(message.get(), text_bytes * 2 + placeholders.size() * 1024 + kHeadroomBytes);
    // The GMime tree is dropped once formatted, since only the text is needed from here on.
    message.reset();

    // Each attachment's lines in place of its placeholder line, the contents moved, not copied.
    std::size_t at = 0;
    for (const auto& p : placeholders) {
        // Placeholders are in attachment order, which is also the order of the parts in the
        // output, so each search starts after the previous match.
        std::size_t found = text.find(p.line, at);
        if (found == std::string::npos) throw Error("attachment placeholder missing from the formatted message");
        built.formatted.append_text(text.substr(at, found - at));
        // The caller's base64 is moved in whole; the FormattedMessage adds its line breaks when
        // read.
        built.formatted.append_base64_lines(std::move(input.attachments[p.attachment].content_base64));
        at = found + p.line.size();
    }
    built.formatted.append_text(text.substr(at));
    // The attachment strings were moved out above and are now empty, so the list is cleared.
    input.attachments.clear();
    return built;
}

// --- FormattedMessage

namespace {
// The line length GMime uses for base64 bodies, which the spliced pieces must match.
constexpr std::uint64_t kBase64LineChars = 76;
}  // namespace

std::uint64_t FormattedMessage::Piece::written_size() const {
    if (!base64_lines) return text.size();
    // Each line of up to 76 characters gets CR LF, so 200 characters make 3 lines and 206 written
    // bytes.
    const std::uint64_t lines = (text.size() + kBase64LineChars - 1) / kBase64LineChars;
    return text.size() + 2 * lines;
}

void FormattedMessage::append_text(std::string text) {
    if (text.empty()) return;
    // size_ always holds the total written size of all pieces, which to_string uses to size its
    // output.
    size_ += text.size();
    pieces_.push_back(Piece{std::move(text), false});
}

void FormattedMessage::append_base64_lines(std::string base64) {
    // The text must be base64 without line breaks, since breaks are added when read.
    if (base64.empty()) return;
    pieces_.push_back(Piece{std::move(base64), true});
    size_ += pieces_.back().written_size();
}

bool FormattedMessage::has_non_ascii() const {
    // Base64 pieces are skipped because only text pieces could hold bytes from 0x80 up.
    for (const auto& p : pieces_)
        if (!p.base64_lines)
            for (unsigned char c : p.text)
                if (c >= 0x80) return true;
    return false;
}

std::string FormattedMessage::to_string() const {
    // The output is allocated once at the full written size and filled by a Reader.
    std::string out(static_cast<std::size_t>(size_), '\0');
    Reader r(*this);
    std::size_t n = 0;
    while (n < out.size()) {
        std::size_t got = r.read(out.data() + n, out.size() - n);
        if (got == 0) break;
        n += got;
    }
    return out;
}

void FormattedMessage::write_to(std::ostream& out) const {
    char buffer[64 * 1024];
    Reader r(*this);
    while (std::size_t n = r.read(buffer, sizeof buffer)) out.write(buffer, static_cast<std::streamsize>(n));
}

// Fills `out` with up to `capacity` bytes, continuing from where the last call stopped; piece_ and
// offset_ track a position in the written form, and 0 means every piece has been read.
std::size_t FormattedMessage::Reader::read(char* out, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && piece_ < message_->pieces_.size()) {
        const Piece& p = message_->pieces_[piece_];
        const std::uint64_t size = p.written_size();
        // An offset at or past the piece's written size moves on to the next piece.
        if (offset_ >= size) {
            ++piece_;
            offset_ = 0;
            continue;
        }
        if (!p.base64_lines) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - n, size - offset_));
            std::memcpy(out + n, p.text.data() + offset_, take);
            n += take;
            offset_ += take;
            continue;
        }
        // Line k holds characters [76k, 76k + length) and then CR LF.
        const std::uint64_t line = offset_ / (kBase64LineChars + 2);
        const std::uint64_t column = offset_ % (kBase64LineChars + 2);
        const std::uint64_t first = line * kBase64LineChars;
        const std::uint64_t length = std::min<std::uint64_t>(kBase64LineChars, p.text.size() - first);
        if (column < length) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - n, length - column));
            std::memcpy(out + n, p.text.data() + first + column, take);
            n += take;
            offset_ += take;
        } else {
            // Column `length` is the CR and column `length + 1` the LF; for 200 characters the
            // last line has 48, so offsets 204 and 205 give CR and LF.
            out[n++] = column == length ? '\r' : '\n';
            ++offset_;
            // A whole line's end: skip to the next line's start (a short last line ends the piece).
            if (column > length) offset_ = (line + 1) * (kBase64LineChars + 2);
        }
    }
    return n;
}

}  // namespace pelso::mime
