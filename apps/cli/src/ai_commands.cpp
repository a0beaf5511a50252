#include "ai_commands.hpp"

#include "output.hpp"
#include "show_commands.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/support/text.hpp"

#include <cstdlib>

namespace pelso::cli {

namespace {

std::optional<std::string> text_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> path_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
}

ai::AiProvider provider_from_env() {
    const std::string word = text_variable(kAiProviderVariable).value_or(std::string(kDefaultAiProvider));
    std::string model = text_variable(kAiModelVariable).value_or(std::string(kDefaultAiModel));
    if (word == "ollama") {
        auto base = text_variable(kAiBaseUrlVariable).value_or(std::string(ai::kOllamaDefaultBaseUrl));
        return {ai::AiProvider::Ollama{ai::parse_base_url(base), std::move(model)}};
    }
    if (word == "openai") {
        auto base = text_variable(kAiBaseUrlVariable).value_or(std::string(ai::kOpenAiDefaultBaseUrl));
        return {ai::AiProvider::OpenAi{ai::parse_base_url(base), std::move(model)}};
    }
    if (word == "local") {
        auto executable = path_variable(kAiExecutableVariable);
        if (!executable) throw Error("PELSO_AI_EXECUTABLE is required", ErrorKind::invalid_input);
        auto model_path = path_variable(kAiModelPathVariable);
        if (!model_path) throw Error("PELSO_AI_MODEL_PATH is required", ErrorKind::invalid_input);
        return {ai::AiProvider::Local{std::move(*executable), std::move(*model_path), {}}};
    }
    throw Error("PELSO_AI_PROVIDER must be ollama, openai, or local", ErrorKind::invalid_input);
}

// The readable text of a stored body: its plain text, else the text of its HTML.
std::optional<std::string> stored_text(const std::string& body_text, const std::optional<std::string>& body_html) {
    if (!text::is_blank(body_text)) return body_text;
    if (body_html && !text::is_blank(*body_html)) return mime::html_to_text(*body_html);
    return std::nullopt;
}

// What the store holds of a message's body: the starred copy of a flagged message, else the cached body
// (which may be a body without text).
std::optional<std::string> held_body_text(const Store& store, const MailSummary& row) {
    if (auto full = store.message(row.id))
        if (auto text = stored_text(full->body_text, full->body_html)) return text;
    if (auto cached = store.cached_message_content(row.id))
        return stored_text(cached->body_text, cached->body_html).value_or(std::string());
    return std::nullopt;
}

// The rows keep no body text of their own (synchronisation stores headers), so each message's text is
// taken from what the store holds of its body, else fetched from its server as `show` displays it; a
// summary of headers alone would be a wrong answer.
asio::awaitable<std::vector<MailSummary>> messages_with_text(Store store, std::vector<std::string> ids) {
    auto messages_by_ids = [&] { return store.messages_by_ids(ids); };
    auto messages = co_await async::run_blocking(messages_by_ids);
    for (auto& m : messages) {
        if (!text::is_blank(m.body_text)) continue;
        auto run_held_body_text = [&] { return held_body_text(store, m); };
        auto held = co_await async::run_blocking(run_held_body_text);
        if (held) {
            m.body_text = std::move(*held);
            continue;
        }
        MailSummary displayed = co_await fetch_displayed(store, m.id);
        m.body_text = std::move(displayed.body_text);
    }
    co_return messages;
}

asio::awaitable<void> summarize(Store store, AiMessagesArgs args) {
    // Settings first: nothing is read from the store while they are invalid.
    const ai::AiService service = ai_from_env();
    auto messages = co_await messages_with_text(store, std::move(args.message_id));
    std::string reply =
        co_await service.complete(std::string(ai::kSummaryInstruction), ai::format_messages(messages));
    // A reply has lines of its own: each is made terminal-safe apart, so its line breaks survive. Models
    // and programs end lines with CR LF as often as with LF.
    auto line = [](std::string_view l) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        print_line(l);
    };
    std::size_t start = 0;
    for (std::size_t end; (end = reply.find('\n', start)) != std::string::npos; start = end + 1)
        line(std::string_view(reply).substr(start, end - start));
    line(std::string_view(reply).substr(start));
}

}  // namespace

ai::AiService ai_from_env() {
    ai::AiConfig config{provider_from_env(), std::nullopt};
    if (auto key = text_variable(kAiApiKeyVariable)) config.api_key.emplace(std::move(*key));
    return ai::AiService(std::move(config));
}

asio::awaitable<void> ai(Store store, AiCommand command, bool /*json*/) {
    // The reply is text in both output modes.
    auto& summarize_command = std::get<AiSummarize>(command);
    co_await summarize(std::move(store), std::move(summarize_command.args));
}

}  // namespace pelso::cli
