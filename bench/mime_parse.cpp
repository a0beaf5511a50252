// Parses a generated corpus into catalogue rows and into selected bodies, beside GMime's bare parse of
// the same bytes (the limit). Usage: bench_mime_parse [MESSAGES] [MAILDIR]; without a Maildir one is
// generated with bench/genmail.py.
#include "mail/mime/gmime_support.hpp"
#include "pelso/mail/mime/body_selection.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"
#include "pelso/mail/mime/parser.hpp"
#include "pelso/mail/mime/snippet.hpp"
#include "pelso/support/error.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Only used to size a generated corpus; with a Maildir argument the count is ignored.
constexpr std::size_t default_messages = 5000;
// Each phase repeats the corpus until it has run at least this long.
constexpr std::chrono::milliseconds min_phase_time{1500};
// What the synchronisation fetches of each message for its snippet.
constexpr std::size_t snippet_prefix_bytes = 8192;

std::vector<std::string> load(const std::filesystem::path& maildir) {
    std::vector<std::filesystem::path> files;
    // Only the cur subdirectory is read; sorting the names makes the corpus order, and so the
    // per-index phases, repeatable.
    for (const auto& e : std::filesystem::directory_iterator(maildir / "cur")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out.push_back(ss.str());
    }
    return out;
}

// Returns the headers with their blank separator line, e.g. "A: b\r\n\r\nbody" gives "A:
// b\r\n\r\n"; CRLF is tried before bare LF, and a message without either is returned whole.
std::string header_block_of(const std::string& raw) {
    for (std::string_view sep : {"\r\n\r\n", "\n\n"})
        if (auto at = raw.find(sep); at != std::string::npos) return raw.substr(0, at + sep.size());
    return raw;
}

struct Figures {
    double messages_per_second;
    double megabytes_per_second;
    // Failures of one round, averaged over all rounds.
    std::size_t failures;
};

Figures run(const std::vector<std::string>& corpus, std::size_t bytes,
            const std::function<bool(std::size_t)>& one) {
    using clock = std::chrono::steady_clock;
    std::size_t done = 0;
    std::size_t failures = 0;
    std::size_t rounds = 0;
    auto start = clock::now();
    // do/while guarantees at least one full pass even when a single round takes longer than
    // min_phase_time.
    do {
        for (std::size_t i = 0; i < corpus.size(); ++i)
            if (!one(i)) ++failures;
        done += corpus.size();
        ++rounds;
    } while (clock::now() - start < min_phase_time);
    double seconds = std::chrono::duration<double>(clock::now() - start).count();
    // Rates cover every round, e.g. 5,000 messages over 3 rounds in 1.8 s give 8,333 msgs/s; every
    // round sees the same inputs, so failures / rounds is the per-round count.
    return {done / seconds, static_cast<double>(bytes) * rounds / seconds / (1024.0 * 1024.0), failures / rounds};
}

void print(const char* name, const Figures& f) {
    std::printf("%-28s %10.0f msgs/s %9.1f MB/s   failures per round: %zu\n", name, f.messages_per_second,
                f.megabytes_per_second, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument parses as 0.
    std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : default_messages;
    std::filesystem::path maildir;
    std::filesystem::path generated;
    if (argc > 2) {
        maildir = argv[2];
    } else {
        // The steady-clock count makes the directory name differ between runs.
        generated = std::filesystem::temp_directory_path() /
                    ("pelso-bench-mime-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        maildir = generated;
        // PELSO_BENCH_DIR is spliced in by literal concatenation, so it must expand to a string
        // literal.
        std::string cmd = "python3 '" PELSO_BENCH_DIR "/genmail.py' '" + maildir.string() + "' " +
                          std::to_string(count) + " > /dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "genmail.py failed\n");
            return 1;
        }
    }
    const auto corpus = load(maildir);
    // Only a generated Maildir is removed, once its contents are in memory; a Maildir given on the
    // command line is left alone.
    if (!generated.empty()) std::filesystem::remove_all(generated);
    std::size_t bytes = 0;
    for (const auto& m : corpus) bytes += m.size();
    std::printf("corpus: %zu messages, %.1f MB (figures are per whole message bytes, one thread)\n", corpus.size(),
                bytes / (1024.0 * 1024.0));

    // Header blocks and snippet prefixes are cut before any timing, so the catalogue phase times
    // parsing only.
    std::vector<std::string> headers;
    std::vector<std::string> prefixes;
    for (const auto& m : corpus) {
        headers.push_back(header_block_of(m));
        // The whole message when it is shorter than the prefix size.
        prefixes.push_back(m.substr(0, snippet_prefix_bytes));
    }
    // One canned FETCH response is passed for every message, so only the header block, UID and
    // snippet differ between catalogue calls.
    const std::vector<std::string> lines = {
        "* 1 FETCH (UID 7 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" RFC822.SIZE 1000 BODYSTRUCTURE "
        "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 100 3 NIL NIL NIL NIL) BODY[HEADER.FIELDS "
        "(DATE FROM TO CC SUBJECT MESSAGE-ID)] {500}\r\n",
        ")\r\n", "D0001 OK Fetch completed\r\n"};
    const auto account = pelso::Uuid::new_v4();

    // Must run before the first GMime call in the bare phase.
    pelso::mime::detail::ensure_gmime();
    auto bare = run(corpus, bytes, [&](std::size_t i) {
        pelso::mime::detail::BorrowedStream stream(corpus[i]);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream.get());
        g_mime_parser_set_persist_stream(parser, TRUE);
        // Success is only that GMime built a message object; the message is released before its
        // parser.
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        bool ok = message != nullptr;
        if (message) g_object_unref(message);
        g_object_unref(parser);
        return ok;
    });

    auto rows = run(corpus, bytes, [&](std::size_t i) {
        try {
            auto snippet = pelso::mime::snippet_from_partial(prefixes[i]);
            // UIDs are 1-based, hence i + 1.
            auto row = pelso::mail::parse_catalog_message(account, "INBOX", static_cast<std::uint32_t>(i + 1), lines,
                                                          headers[i], std::move(snippet));
            return !row.id.empty();
        } catch (const pelso::Error&) {
            // Only pelso::Error counts as a failure; any other exception leaves main and ends the
            // program.
            return false;
        }
    });

    auto bodies = run(corpus, bytes, [&](std::size_t i) {
        try {
            auto message = pelso::mime::parse_complete_message(corpus[i]);
            auto selected = pelso::mime::select_bodies(message);
            // A message that parses but yields neither text nor HTML also counts as a failure.
            return !selected.text.empty() || selected.html.has_value();
        } catch (const pelso::Error&) {
            return false;
        }
    });

    // Printed together only after all three phases have run.
    print("GMime bare parse (limit)", bare);
    print("catalogue rows", rows);
    print("selected bodies", bodies);
    return 0;
}
