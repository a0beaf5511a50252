/*
 * Produces a short, whitespace-collapsed preview text from a whole message or from a truncated
 * fragment of one. parsed_snippet parses the bytes, selects the bodies, and falls back from blank
 * plain text to HTML converted to text. snippet_from_partial looks in the fragment for part
 * headers that declare text/plain or text/html and parses each such part on its own, and only then
 * the whole input. Any result that still looks like raw MIME is rejected. clean_snippet collapses
 * white space and stops at max_snippet_chars code points.
 */
#include "pelso/mail/mime/snippet.hpp"

#include "pelso/support/text.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/support/error.hpp"

#include <vector>

namespace pelso::mime {

namespace {

// Leading white space is skipped, so "  --boundary" counts as a boundary-like line.
bool starts_with_two_hyphens(std::string_view line) {
    std::string_view t = text::trim_start(line);
    return t.size() >= 2 && t[0] == '-' && t[1] == '-';
}

// A '<' counts only when a letter, '!' or '/' follows it: "<p>" and "<!--" match, "a < b" does
// not, and a '<' in the last position is never tested.
bool looks_like_html(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '<' && (text::is_ascii_alpha(s[i + 1]) || s[i + 1] == '!' || s[i + 1] == '/')) return true;
    return false;
}

}  // namespace

// Only this code's Error type is turned into an empty result; any other exception passes through.
std::optional<std::string> parsed_snippet(std::string_view bytes, SnippetParsing parsing) {
    std::optional<SelectedBodies> bodies;
    try {
        std::optional<ParsedMessage> plain;
        // When the plain-part parse gives no message, the complete-message parse is used instead.
        if (parsing == SnippetParsing::plain_parts_directly) plain = parse_plain_text_message(bytes);
        ParsedMessage message = plain ? std::move(*plain) : parse_complete_message(bytes);
        bodies = select_bodies(message);
    } catch (const Error&) {
        return std::nullopt;
    }
    // Text that is only white space counts as missing, so the HTML body is tried next, and with no
    // HTML body the result is empty.
    if (!text::is_blank(bodies->text)) return std::move(bodies->text);
    if (!bodies->html) return std::nullopt;
    return html_to_text(*bodies->html);
}

// Rejects text that still looks like a boundary line, a part header or quoted-printable.
bool looks_like_mime_artifact(std::string_view s) {
    if (starts_with_two_hyphens(s)) return true;
    std::string lower = text::ascii_lowercase(s);
    if (lower.find("content-type:") != std::string::npos || lower.find("content-transfer-encoding:") != std::string::npos ||
        lower.find("this is a multipart message in mime format") != std::string::npos)
        return true;
    // Any '=' followed by two hex digits counts, so "a=20b" or "x=AB" marks the text as undecoded.
    for (std::size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == '=' && text::is_ascii_hex_digit(s[i + 1]) && text::is_ascii_hex_digit(s[i + 2])) return true;
    return false;
}

// `converted` is declared outside the if because `input` views it after the conversion.
std::string clean_snippet(std::string_view input) {
    std::string converted;
    if (looks_like_html(input)) {
        converted = html_to_text(input);
        input = converted;
    }
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    std::size_t pos = 0;
    // `chars` counts code points, not bytes.
    while (pos < input.size() && chars < max_snippet_chars) {
        std::size_t start = pos;
        char32_t cp = text::next_code_point_lossy(input, pos);
        if (text::is_unicode_whitespace(cp)) {
            // While `out` is empty no space is pending, so leading white space is dropped; a run
            // collapses to one space, and trailing white space never gets out: "  a \n b " gives
            // "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            ++chars;
            pending_space = false;
            // The space itself counts toward the limit, so the snippet can end in a space when the
            // limit falls right after it.
            if (chars >= max_snippet_chars) break;
        }
        // A valid sequence is copied as it stands; when the decoder returns U+FFFD, the
        // replacement is written freshly encoded instead of the source bytes.
        if (pos - start > 0 && cp != 0xFFFD)
            out.append(input.substr(start, pos - start));
        else
            text::append_utf8(out, cp);
        ++chars;
    }
    return out;
}

std::string snippet_from_partial(std::string_view bytes, SnippetParsing parsing) {
    std::string repaired = text::utf8_lossy(bytes);
    // Line ends become LF; a CR not before an LF stays.
    std::string text;
    text.reserve(repaired.size());
    // remove_prefix(crlf + 1) drops only the CR, and the LF that remains is copied on the next
    // pass: "a\r\nb" becomes "a\nb".
    for (std::string_view rest = repaired;;) {
        const std::size_t crlf = rest.find("\r\n");
        if (crlf == std::string_view::npos) {
            text.append(rest);
            break;
        }
        text.append(rest.substr(0, crlf));
        rest.remove_prefix(crlf + 1);
    }
    // Splitting on LF yields one more line than there are LFs, so text ending in LF ends with an
    // empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto lf = text.find('\n', start);
        if (lf == std::string::npos) {
            lines.emplace_back(std::string_view(text).substr(start));
            break;
        }
        lines.emplace_back(std::string_view(text).substr(start, lf - start));
        start = lf + 1;
    }

    // Indices of the next exactly empty line and of the next line that starts with two hyphens.
    const std::size_t n = lines.size();
    // Both tables get a sentinel entry n at index n, so next_dashes[empty + 1] is in range even
    // when the blank line is the last line.
    std::vector<std::size_t> next_empty(n + 1, n), next_dashes(n + 1, n);
    for (std::size_t i = n; i-- > 0;) {
        next_empty[i] = lines[i].empty() ? i : next_empty[i + 1];
        next_dashes[i] = starts_with_two_hyphens(lines[i]) ? i : next_dashes[i + 1];
    }

    for (std::size_t s = 0; s < n; ++s) {
        // A candidate part starts only at the first line or right after a boundary-like line.
        if (s > 0 && !starts_with_two_hyphens(lines[s - 1])) continue;
        std::size_t empty = next_empty[s];
        // Without a blank line after it, a candidate has no complete header block and is skipped.
        if (empty >= n) continue;
        std::string header;
        for (std::size_t i = s; i < empty; ++i) {
            if (i > s) header.push_back('\n');
            header.append(lines[i]);
        }
        header = text::ascii_lowercase(header);
        // The test is a literal substring of the lower-cased header block, so exactly
        // "content-type: text/plain" or "content-type: text/html" must appear.
        if (header.find("content-type: text/plain") == std::string::npos &&
            header.find("content-type: text/html") == std::string::npos)
            continue;
        // The body runs from the blank line up to the next boundary-like line, or to the end of
        // the fragment.
        std::size_t body_end = std::min(next_dashes[empty + 1], n);
        std::string candidate;
        for (std::size_t i = s; i < body_end; ++i) {
            // Lines are rejoined with CRLF before they go to the parser.
            if (i > s) candidate += "\r\n";
            candidate.append(lines[i]);
        }
        // The first candidate whose parse gives non-artifact text wins; otherwise the scan moves
        // on to the next start.
        if (auto found = parsed_snippet(candidate, parsing); found && !looks_like_mime_artifact(*found))
            return clean_snippet(*found);
    }
    // The fallback parses the original bytes, not the repaired and line-normalised text.
    if (auto whole = parsed_snippet(bytes, parsing); whole && !looks_like_mime_artifact(*whole)) return clean_snippet(*whole);
    return {};
}

}  // namespace pelso::mime
