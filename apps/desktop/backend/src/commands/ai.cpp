/*
 * Handles the assistant's commands: whether the chosen provider can be reached, a summary or a
 * draft over stored messages, and storing the API key. Each call's settings arrive as an "input"
 * object read by read_ai_input, and build_ai_service builds the service anew for each call from
 * those settings and the store. Summary and draft first gather each message's text, from the store
 * when it holds a body and otherwise from the server under the operation limiter, and then send
 * one completion. Availability checks files for the local provider and sends a short HTTP probe to
 * the server providers.
 */
#include "commands/families.hpp"

#include "commands/ai_settings.hpp"
#include "state/app_state.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/mime/html_text.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/http.hpp"
#include "pelso/support/text.hpp"

#include <filesystem>

namespace pelso::desktop {

namespace {

// How long availability waits for a reply's head.
constexpr std::chrono::milliseconds kOllamaAvailabilityLimit{2'000};
// OpenAI-compatible servers get one second more than Ollama for the same probe.
constexpr std::chrono::milliseconds kOpenAiAvailabilityLimit{3'000};

AiInput input_of(const CommandArgs& args) {
    const json::Json* raw = args.raw("input");
    // A missing input and a reading error are both reported against the key input; a reading error
    // carries the reader's own message.
    if (!raw) args.fail("input", "command " + args.command() + " missing required key input");
    try {
        return read_ai_input(*raw);
    } catch (const Error& e) {
        args.fail("input", e.message());
    }
}

// True only for a 2xx status; a timeout, a refused connection or any other exception counts as no
// answer.
bool responds(const std::string& url, std::chrono::milliseconds limit, std::optional<std::string_view> bearer) {
    http::ClientOptions options;
    options.connect_timeout = limit;
    options.total_timeout = limit;
    // Connect, read and total time share one limit, so with the Ollama limit the whole probe ends
    // within 2 s.
    options.read_timeout = limit;
    options.allowed_schemes = "http,https";
    try {
        const int status = http::Client(options).get_status(url, bearer);
        return status >= 200 && status <= 299;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool ai_available_for(const Store& store, const AiInput& input) {
    // This call is outside the try, so an unknown provider, or a local one missing a path, throws
    // from here instead of answering false.
    const ai::AiService service = build_ai_service(store, input);
    const auto& provider = service.config().provider.kind;
    // The local provider needs no network. It counts as available when both the executable and the
    // model exist as regular files, and the error_code overload turns a filesystem error into
    // false.
    if (const auto* local = std::get_if<ai::AiProvider::Local>(&provider)) {
        std::error_code ec;
        return std::filesystem::is_regular_file(local->executable, ec) &&
               std::filesystem::is_regular_file(local->model_path, ec);
    }
    try {
        if (const auto* ollama = std::get_if<ai::AiProvider::Ollama>(&provider))
            return responds(ai::resolve_endpoint(ollama->base_url, "api/tags"), kOllamaAvailabilityLimit, std::nullopt);
        // Neither local nor Ollama means the provider is the OpenAI-compatible one, so its model
        // listing is probed, with the key when one is configured.
        const auto& openai = std::get<ai::AiProvider::OpenAi>(provider);
        std::optional<std::string_view> bearer;
        if (service.config().api_key) bearer = service.config().api_key->expose();
        return responds(ai::resolve_endpoint(openai.base_url, "models"), kOpenAiAvailabilityLimit, bearer);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The text of one stored message as the model should read it: what the store holds of its body (the
// starred copy, the body cache), else its displayed form fetched from the server.
asio::awaitable<MailSummary> message_with_text(std::shared_ptr<AppState> state, std::string id) {
    // Runs on the blocking pool and prefers, in order: the row's plain text, the row's HTML as
    // text, the cache's plain text, then the cache's HTML as text. A cache entry with no body at
    // all yields an empty string, which still counts as text and skips the server.
    auto read_message = [&]() -> std::pair<std::optional<MailSummary>, std::optional<std::string>> {
        auto row = state->store.message(id);
        if (!row) return {std::nullopt, std::nullopt};
        if (!text::is_blank(row->body_text)) return {row, row->body_text};
        if (row->body_html && !text::is_blank(*row->body_html)) return {row, mime::html_to_text(*row->body_html)};
        if (auto cached = state->store.cached_message_content(id)) {
            if (!text::is_blank(cached->body_text)) return {row, cached->body_text};
            return {row, cached->body_html ? mime::html_to_text(*cached->body_html) : std::string()};
        }
        return {row, std::nullopt};
    };
    auto held = co_await async::run_blocking(read_message);
    if (!held.first) throw Error("Message not found", ErrorKind::not_found);
    MailSummary message = std::move(*held.first);
    if (held.second) {
        message.body_text = std::move(*held.second);
        co_return message;
    }
    // An account id that fails to parse leaves account empty and ends in the same not-found error
    // as a missing account.
    auto account_id = Uuid::parse(message.account_id);
    // Not a conditional expression around co_await: GCC 12 destroys its temporaries twice.
    std::optional<Account> account;
    auto read_account = [&] { return state->store.account(*account_id); };
    if (account_id) account = co_await async::run_blocking(read_account);
    if (!account) throw Error("Account not found", ErrorKind::not_found);
    // The permit is held until the coroutine returns, which bounds how many of these server
    // fetches run at once.
    auto permit = co_await state->operation_limiter->acquire_owned();
    MailSummary displayed = co_await state->mail_service().fetch_message(*account, message.mailbox,
                                                                         checked_uid(message));
    // Only the fetched body text is taken; the rest of the stored row is kept.
    message.body_text = std::move(displayed.body_text);
    co_return message;
}

// The messages in the order of the ids, each with its text; every id is tried, the first failure in
// list order is the call's.
asio::awaitable<std::vector<MailSummary>> messages_with_text(std::shared_ptr<AppState> state,
                                                             const std::vector<std::string>& ids) {
    std::vector<MailSummary> out;
    std::optional<Error> first_failure;
    for (const auto& id : ids) {
        try {
            // Ids are awaited one at a time, so the messages come back in list order.
            out.push_back(co_await message_with_text(state, id));
        } catch (...) {
            // Only the first failure is kept; later ones are dropped, and the loop still tries
            // every id.
            if (!first_failure) first_failure = current_exception_as_error();
        }
    }
    // For example, with ids a, b, c where b and c fail, b's error is thrown and a's loaded text is
    // discarded.
    if (first_failure) throw *first_failure;
    co_return out;
}

}  // namespace

asio::awaitable<std::string> ai_summarize_for(std::shared_ptr<AppState> state, AiInput input) {
    // The bodies first: an invalid provider is told only after they are loaded.
    auto messages = co_await messages_with_text(state, input.message_ids);
    auto run_build_ai_service = [&] { return build_ai_service(state->store, input); };
    const ai::AiService service = co_await async::run_blocking(run_build_ai_service);
    // One completion covers all the messages: the fixed summary instruction, then the messages
    // formatted together.
    co_return co_await service.complete(std::string(ai::kSummaryInstruction), ai::format_messages(messages));
}

asio::awaitable<std::string> ai_draft_for(std::shared_ptr<AppState> state, AiInput input) {
    auto messages = co_await messages_with_text(state, input.message_ids);
    // An absent instruction leaves an empty line after "Instruction:", and the messages follow
    // under "Email context:".
    const std::string user = "Instruction:\n" + input.instruction.value_or("") + "\n\nEmail context:\n" +
                             ai::format_messages(messages);
    auto run_build_ai_service_2 = [&] { return build_ai_service(state->store, input); };
    const ai::AiService service = co_await async::run_blocking(run_build_ai_service_2);
    co_return co_await service.complete(std::string(kAiDraftInstruction), user);
}

namespace {

json::Json ai_available(Shell& shell, const CommandArgs& args, const std::string&) {
    // The probe runs synchronously, so this handler waits at most the provider's probe limit.
    return ai_available_for(shell.state()->store, input_of(args));
}

asio::awaitable<json::Json> ai_summarize(Shell& shell, CommandArgs args, std::string) {
    co_return co_await ai_summarize_for(shell.state(), input_of(args));
}

asio::awaitable<json::Json> ai_draft(Shell& shell, CommandArgs args, std::string) {
    co_return co_await ai_draft_for(shell.state(), input_of(args));
}

json::Json set_ai_api_key(Shell& shell, const CommandArgs& args, const std::string&) {
    // An empty apiKey removes the stored key instead of storing it.
    store_ai_api_key(shell.state()->store, args.required<std::string>("apiKey"), args.optional<std::string>("baseUrl"));
    return nullptr;
}

}  // namespace

namespace commands {

std::span<const Binding> ai_commands() {
    // ai_available and set_ai_api_key are plain handlers; summarize and draft are coroutines.
    static const Binding bindings[] = {
        {"ai_available", ai_available},
        {"ai_summarize", nullptr, ai_summarize},
        {"ai_draft", nullptr, ai_draft},
        {"set_ai_api_key", set_ai_api_key},
    };
    return bindings;
}

}  // namespace commands

}  // namespace pelso::desktop
