/*
 * Decodes format=flowed text. Each line is split off with its terminator and parsed into its quote
 * depth, its unstuffed text and whether it ends in a soft break. Runs of flowed lines at one quote
 * depth are then joined into one line. The first line of a run keeps its quote markers, later
 * lines add only their content, and the run ends with the terminator of its last line.
 */
#include "pelso/mail/mime/flowed.hpp"

#include <vector>

namespace pelso::flowed {

namespace {

// Cuts the text into lines, each keeping its terminator (LF, CR LF or a lone CR).
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i + 1 - start));
            start = ++i;
        } else if (text[i] == '\r') {
            // A CR followed by LF is one CR LF terminator; a lone CR ends a line by itself.
            std::size_t end = (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
            lines.push_back(text.substr(start, end - start));
            start = i = end;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Removes the last character, not just its last byte, so the text stays valid UTF-8.
void pop_last_char(std::string& out) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty()) out.pop_back();
}

}  // namespace

FlowedLine parse_line(std::string_view line) {
    FlowedLine out;
    std::size_t body_len = line.size();
    if (body_len > 0 && line[body_len - 1] == '\n') --body_len;
    if (body_len > 0 && line[body_len - 1] == '\r') --body_len;
    out.terminator = line.substr(body_len);
    std::string_view received = line.substr(0, body_len);

    std::string_view rest = received;
    // One leading space, the space-stuffing, is removed before quote markers are counted.
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    out.line = rest;

    std::size_t depth = 0;
    while (depth < rest.size() && rest[depth] == '>') ++depth;
    out.quote_depth = depth;
    if (depth == rest.size()) {
        out.content = rest.substr(rest.size());
    } else {
        std::size_t start = depth;
        if (rest[start] == ' ' && depth > 0) ++start;
        out.content = rest.substr(start);
    }
    // A line ends in a soft break when its received text ends in a space, except the signature
    // separator "-- "; e.g. "> Hi \n" gives depth 1, content "Hi " and flowed true.
    out.flowed = !rest.empty() && !received.empty() && received.back() == ' ' && out.content != "-- ";
    return out;
}

std::string decode_format_flowed(std::string_view text, bool delsp) {
    std::vector<FlowedLine> lines;
    for (auto l : split_lines(text)) lines.push_back(parse_line(l));
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < lines.size()) {
        const FlowedLine* current = &lines[i];
        out.append(current->line);
        if (current->flowed) {
            // A run stops where the quote depth changes; the flowed line then keeps its own
            // terminator.
            while (i + 1 < lines.size() && lines[i + 1].quote_depth == current->quote_depth) {
                // With DelSp the trailing space of the soft break is removed, so "Hello " then
                // "world" gives "Helloworld" rather than "Hello world".
                if (delsp) pop_last_char(out);
                out.append(lines[i + 1].content);
                current = &lines[++i];
                if (!current->flowed) break;
            }
        }
        out.append(current->terminator);
        ++i;
    }
    return out;
}

}  // namespace pelso::flowed
