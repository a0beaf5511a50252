#include "ai_commands.hpp"

#include "output.hpp"

#include "pelso/async/runtime.hpp"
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

asio::awaitable<void> summarize(Store store, AiMessagesArgs args) {
    // Settings first: nothing is read from the store while they are invalid.
    const ai::AiService service = ai_from_env();
    auto messages = co_await async::run_blocking([&] { return store.messages_with_stored_bodies(args.message_id); });
    std::string reply =
        co_await service.complete(std::string(ai::kSummaryInstruction), ai::format_messages(messages));
    // A reply has lines of its own: each is made terminal-safe apart, so its line breaks survive.
    std::size_t start = 0;
    for (std::size_t end; (end = reply.find('\n', start)) != std::string::npos; start = end + 1)
        print_line(std::string_view(reply).substr(start, end - start));
    print_line(std::string_view(reply).substr(start));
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
