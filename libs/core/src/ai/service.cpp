/*
 * Answers an instruction about mail context through one of three providers: a local program that
 * gets the prompt as an argument, an Ollama server, or an OpenAI-compatible server. AiService
 * builds one HTTP client at construction and shares it between the two HTTP providers. complete
 * chooses by the provider variant and runs the blocking work on the blocking pool. Replies are
 * capped at kMaxReplyBytes and decoded strictly, and each failure carries an ErrorKind such as
 * budget, protocol, refused or invalid_input.
 */
#include "pelso/ai/ai.hpp"

#include "ai/local_command.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstdio>
#include <unistd.h>

namespace pelso::ai {

namespace {

// Temperature of OpenAI-compatible requests: answers that stay close to the mail.
constexpr double kOpenAiTemperature = 0.2;

http::ClientOptions client_options(const AiHttpLimits& limits) {
    http::ClientOptions o;
    o.connect_timeout = limits.connect;
    o.read_timeout = limits.read;
    o.total_timeout = limits.total;
    o.allowed_schemes = "http,https";
    // Only http and https are followed, up to kMaxRedirects redirects. The body cap raises a
    // budget error that post_bounded rewords.
    o.max_redirects = kMaxRedirects;
    o.max_body_bytes = kMaxReplyBytes;
    return o;
}

http::Client build_client(const AiHttpLimits& limits) {
    try {
        return http::Client(client_options(limits));
    } catch (...) {
        // The options come only from fixed values and the limits, so a throw here is treated as a
        // broken assumption: the message states it and the process aborts.
        std::fputs("the static AI HTTP client configuration is valid\n", stderr);
        std::abort();
    }
}

// The system and user messages; nlohmann::json keeps object keys in alphabetical order.
nlohmann::json chat_messages(const std::string& instruction, const std::string& context) {
    // Each inner pair of pairs becomes a JSON object, giving an array of a system message followed
    // by a user message.
    return nlohmann::json::array({{{"role", "system"}, {"content", instruction}}, {{"role", "user"}, {"content", context}}});
}

// The reply read as record T; a status from 400 to 599 fails first, whatever the body holds.
template <class T>
T read_reply(const http::Response& response, const std::string& url) {
    // A 404 with a JSON error body still fails as a status error. A status below 400 goes on to
    // decoding.
    if (response.status >= 400 && response.status <= 599) throw http::status_error(response.status, url);
    try {
        return json::read_as<T>(json::parse_strict(response.body));
    } catch (...) {
        // Every decoding failure, including a parse error, is reported as kind protocol under
        // "error decoding response body".
        throw current_exception_as_error().with_context("error decoding response body").set_kind(ErrorKind::protocol);
    }
}

// A reply cut off at the size limit is told as such, not as a failed request.
http::Response post_bounded(const http::Client& http, const http::PostRequest& request) {
    try {
        return http.post(request);
    } catch (const Error& e) {
        // Only budget errors are reworded; every other error is rethrown unchanged.
        if (!e.is(ErrorKind::budget)) throw;
        throw Error("the AI provider's reply is larger than " + std::to_string(kMaxReplyBytes / (1024 * 1024)) + " MiB",
                    ErrorKind::budget);
    }
}

std::string complete_local(const AiProvider::Local& local, const AiHttpLimits& limits, const std::string& instruction,
                           const std::string& context) {
    // The whole prompt, instruction, a blank line and then the context, travels as one argument,
    // so its full size is what is checked.
    std::string prompt = instruction + "\n\n" + context;
    // Checked here: the system's own refusal (E2BIG) would not tell the user what to change.
    if (prompt.size() > max_argument_bytes())
        throw Error("the selected messages are too long for the local AI command: its prompt is " +
                        std::to_string(prompt.size()) + " bytes, and one command-line argument holds at most " +
                        std::to_string(max_argument_bytes()),
                    ErrorKind::budget);
    // The prompt travels as a C string: a NUL would cut it short without a word.
    if (prompt.find('\0') != std::string::npos)
        throw Error("the prompt for the local AI command contains a NUL character, which a command-line argument "
                    "cannot carry",
                    ErrorKind::invalid_input);
    // The command line is: the executable, "-m" with the model path, the configured extra
    // arguments, and then "--prompt" with the prompt.
    std::vector<std::string> argv{local.executable.string(), "-m", local.model_path.string()};
    argv.insert(argv.end(), local.args.begin(), local.args.end());
    argv.push_back("--prompt");
    argv.push_back(std::move(prompt));
    // Both the time limit and the output cap match those of the HTTP providers: the total limit
    // and kMaxReplyBytes.
    auto output = run_local_command(argv, LocalCommandLimits{limits.total, kMaxReplyBytes});
    // Standard error is decoded lossily so a program writing invalid UTF-8 still gives a readable
    // message.
    if (!output.success) throw Error("local AI command failed: " + text::utf8_lossy(output.err), ErrorKind::refused);
    if (auto bad = text::utf8_error(output.out)) throw std::move(*bad).set_kind(ErrorKind::protocol);
    // Surrounding white space in the program's output is dropped.
    return std::string(text::trim(output.out));
}

std::string complete_ollama(const http::Client& http, const AiProvider::Ollama& ollama, const std::string& instruction,
                            const std::string& context) {
    std::string url = resolve_endpoint(ollama.base_url, "api/chat");
    // With "stream" false the server sends a single JSON object rather than one per piece of the
    // answer.
    nlohmann::json body{{"model", ollama.model}, {"stream", false}, {"messages", chat_messages(instruction, context)}};
    auto response = post_bounded(http, {url, "application/json", body.dump(), std::nullopt});
    return read_reply<OllamaResponse>(response, url).message.content;
}

std::string complete_openai(const http::Client& http, const AiProvider::OpenAi& openai,
                            const std::optional<SecretText>& key, const std::string& instruction,
                            const std::string& context) {
    std::string url = resolve_endpoint(openai.base_url, "chat/completions");
    nlohmann::json body{{"model", openai.model},
                        {"messages", chat_messages(instruction, context)},
                        {"temperature", kOpenAiTemperature}};
    // Without a key no bearer token is sent; the view points into the key's text, which outlives
    // the request.
    std::optional<std::string_view> bearer;
    if (key) bearer = key->expose();
    auto response = post_bounded(http, {url, "application/json", body.dump(), bearer});
    auto reply = read_reply<ChatResponse>(response, url);
    if (reply.choices.empty()) throw Error("AI provider returned no completion", ErrorKind::protocol);
    // Only the first choice is used.
    return std::move(reply.choices.front().message.content);
}

}  // namespace

std::size_t max_argument_bytes() {
    // Computed once, on first call, as a page count times the system page size, less one byte for
    // the terminating NUL. For example, 32 pages of 4096 bytes give 131071.
    static const std::size_t bytes = kMaxArgumentPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1;
    return bytes;
}

// Uses the default HTTP limits.
AiService::AiService(AiConfig config) : AiService(std::move(config), AiHttpLimits{}) {}

AiService::AiService(AiConfig config, AiHttpLimits limits)
    : config_(std::move(config)), limits_(limits), http_(build_client(limits)) {}

asio::awaitable<std::string> AiService::complete(std::string instruction, std::string context) const {
    // Both the program and libcurl block; the wait runs on the blocking pool.
    auto visit = [this, &instruction, &context]() -> std::string {
        return std::visit(
            [&](const auto& provider) -> std::string {
                using T = std::decay_t<decltype(provider)>;
                // The branch is chosen at compile time; the final else handles every remaining
                // alternative as OpenAI-compatible.
                if constexpr (std::is_same_v<T, AiProvider::Local>) {
                    return complete_local(provider, limits_, instruction, context);
                } else if constexpr (std::is_same_v<T, AiProvider::Ollama>) {
                    return complete_ollama(http_, provider, instruction, context);
                } else {
                    // Only the OpenAI-compatible provider is given the API key.
                    return complete_openai(http_, provider, config_.api_key, instruction, context);
                }
            },
            config_.provider.kind);
    };
    co_return co_await async::run_blocking(visit);
}

}  // namespace pelso::ai
