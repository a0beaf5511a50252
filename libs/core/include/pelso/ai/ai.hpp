#pragma once

// The AI assistant: one answer from a language model for an instruction and a context text, from a local
// program, an Ollama server or an OpenAI-compatible chat-completions service. Front ends build a fresh
// service for every request from the user's settings and drop it afterwards.

#include "pelso/storage/mail_summary.hpp"
#include "pelso/support/http.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/secret_text.hpp"
#include "pelso/support/url.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelso::ai {

// Default base URLs of the two HTTP providers.
inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://127.0.0.1:11434/";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1/";

// The instruction of a summary, the same from every front end.
inline constexpr std::string_view kSummaryInstruction =
    "Summarize these emails. Identify decisions, requests, deadlines, and unresolved questions. Keep names and "
    "dates precise.";

// The kind of provider with its own settings.
struct AiProvider {
    // An OpenAI-compatible service; `model` is sent unchanged.
    struct OpenAi {
        Url base_url;
        std::string model;
    };
    // A local program, started once per request: `executable` -m `model_path` `args`... --prompt <prompt>.
    struct Local {
        std::filesystem::path executable;
        std::filesystem::path model_path;
        std::vector<std::string> args;
    };
    // An Ollama server; `model` is sent unchanged.
    struct Ollama {
        Url base_url;
        std::string model;
    };

    std::variant<OpenAi, Local, Ollama> kind;
};

struct AiConfig {
    AiProvider provider;
    // The bearer key; only the OpenAI-compatible provider sends it.
    std::optional<SecretText> api_key;
};

// Time limits of the HTTP providers.
struct AiHttpLimits {
    std::chrono::milliseconds connect{10'000};
    // Each wait for data: for the response head after sending, and every gap inside the body.
    std::chrono::milliseconds read{30'000};
    // The whole request, from connecting until the body has been read; for the local program, from its
    // start until it has exited and its output is read.
    std::chrono::milliseconds total{120'000};
};

// The largest reply kept in memory, from either kind of provider (and the most a local program may
// write to standard error): a summary or draft is a few kilobytes, so this only stops a runaway peer.
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

// Redirects the HTTP client follows, as common HTTP clients do by default.
inline constexpr long kMaxRedirects = 10;

// Linux refuses a single command-line argument longer than MAX_ARG_STRLEN (32 pages) with its
// terminating NUL; the local program's prompt travels as one argument.
inline constexpr std::size_t kMaxArgumentPages = 32;
// The longest single argument, in bytes without the NUL (131071 with 4 KiB pages).
std::size_t max_argument_bytes();

// Reply records: every listed key is required, other keys are ignored.
struct ChatMessage {
    std::string content;  // a JSON string; null is a format error
};
struct ChatChoice {
    ChatMessage message;
};
struct ChatResponse {
    std::vector<ChatChoice> choices;
};
struct OllamaResponse {
    ChatMessage message;
};
void read_value(const json::Json& v, ChatMessage& out);
void read_value(const json::Json& v, ChatChoice& out);
void read_value(const json::Json& v, ChatResponse& out);
void read_value(const json::Json& v, OllamaResponse& out);

// Parses a base URL from the user's settings; fails with the URL parser's error.
Url parse_base_url(std::string_view text);

// Resolves an endpoint path against a base URL as a relative reference: the base keeps its path up to
// and including its last "/", and loses its query and fragment. Fails with the URL parser's error.
std::string resolve_endpoint(const Url& base, std::string_view path);

// The context text of the messages, in the order given: per message its sender, subject, received time
// and whole plain-text body, the blocks joined by "\n\n---\n\n". Nothing is cut or escaped.
std::string format_messages(const std::vector<MailSummary>& messages);

class AiService {
public:
    // Builds the HTTP client; touches no network.
    explicit AiService(AiConfig config);
    // Test seam: the same with other time limits.
    AiService(AiConfig config, AiHttpLimits limits);

    // One request to the configured provider: `instruction` as the system message, `context` as the
    // user message. Returns the model's reply.
    asio::awaitable<std::string> complete(std::string instruction, std::string context) const;

    const AiConfig& config() const { return config_; }

private:
    AiConfig config_;
    AiHttpLimits limits_;
    http::Client http_;
};

}  // namespace pelso::ai
