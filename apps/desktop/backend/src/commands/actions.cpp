/*
 * Carries out the page's message-action commands by calling the mail operations and the store,
 * with each handler reading its named arguments from CommandArgs and answering JSON. Coroutine
 * handlers take the shared state from the shell once. They hand store lookups and Downloads writes
 * to async::run_blocking and await server work on the mail service in between.
 * set_message_category is the only plain handler, and it writes the store directly. Commands that
 * only change state answer null, saves answer what the Downloads helpers return, and forwarding
 * answers the attachments themselves in base64.
 */
#include "commands/families.hpp"

#include "shell/downloads.hpp"
#include "state/app_state.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/mail/operations/message_actions.hpp"
#include "pelso/mail/operations/message_locator.hpp"
#include "pelso/support/base64.hpp"

namespace pelso::desktop::commands {

namespace {

// A byte view over the attachment's data that copies nothing; it stays valid only while `a` lives
// and its data is left unchanged.
std::string_view bytes_of(const AttachmentData& a) {
    return {reinterpret_cast<const char*>(a.data.data()), a.data.size()};
}

asio::awaitable<json::Json> apply_mailbox_action(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    co_await mail::apply_mailbox_action(state->operation_locks, state->mail_service(), state->action_sessions,
                                        args.required<Uuid>("accountId"), args.required<std::string>("mailbox"),
                                        args.required<std::uint32_t>("uid"), args.required<imap::MailboxAction>("action"));
    // The page gets null once the action is applied, not an updated row.
    co_return nullptr;
}

asio::awaitable<json::Json> set_message_starred(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    MailSummary message = co_await mail::set_message_starred(state->operation_locks, state->mail_service(),
                                                              args.required<std::string>("messageId"),
                                                              args.required<bool>("starred"));
    // Answers the message as it stands after the flag change.
    co_return to_json(message);
}

asio::awaitable<json::Json> set_message_read(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    co_await mail::set_message_read(state->operation_locks, state->mail_service(),
                                    args.required<std::string>("messageId"), args.required<bool>("read"));
    co_return nullptr;
}

// A plain handler: it only writes the store and makes no server round trip.
json::Json set_message_category(Shell& shell, const CommandArgs& args, const std::string&) {
    shell.state()->store.set_message_category(args.required<std::string>("messageId"),
                                              args.required<std::string>("category"));
    return nullptr;
}

asio::awaitable<json::Json> save_attachment(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    const std::string message_id = args.required<std::string>("messageId");
    auto locate = [&state, &message_id] { return mail::remote_message_locator(state->store, message_id); };
    // The lookup runs on the blocking pool, and the lambda captures by reference. That holds
    // because the co_await keeps this frame alive until the lookup returns.
    auto [row, account] = co_await async::run_blocking(locate);
    AttachmentData attachment = co_await state->mail_service().fetch_attachment(
        std::move(account), row.mailbox, checked_uid(row), args.required<std::string>("attachmentId"));
    auto save = [&attachment] { return save_to_downloads(attachment.attachment.filename, bytes_of(attachment)); };
    co_return json::Json(co_await async::run_blocking(save));
}

asio::awaitable<json::Json> save_all_attachments(Shell& shell, CommandArgs args, std::string) {
    MailSummary message =
        co_await mail::fetch_full_remote_message(shell.state()->mail_service(), args.required<std::string>("messageId"));
    // Only the attachments that downloadable_attachments keeps are saved.
    std::vector<AttachmentData> attachments = mail::downloadable_attachments(std::move(message.attachments));
    auto save = [&attachments] {
        // The first failure stops here; the files saved before it stay.
        json::Json paths = json::Json::array();
        // The answer has one entry per saved attachment, in the message's order.
        for (const auto& a : attachments) paths.push_back(save_to_downloads(a.attachment.filename, bytes_of(a)));
        return paths;
    };
    co_return co_await async::run_blocking(save);
}

asio::awaitable<json::Json> forward_attachments(Shell& shell, CommandArgs args, std::string) {
    std::vector<AttachmentData> attachments;
    {
        // The message lives only inside this block, so its other parts are freed before encoding
        // begins.
        MailSummary message = co_await mail::fetch_full_remote_message(shell.state()->mail_service(),
                                                                       args.required<std::string>("messageId"));
        attachments = mail::forwardable_attachments(std::move(message.attachments));
    }
    // Each attachment's bytes are let go once encoded: the answer can be tens of megabytes.
    json::Json out = json::Json::array();
    for (auto& a : attachments) {
        json::Json j = json::Json::object();
        j["filename"] = a.attachment.filename;
        j["mime_type"] = a.attachment.mime_type;
        // Base64 grows the data by a third: a 3 MB attachment becomes a 4 MB string.
        j["content_base64"] = base64_encode(std::span<const std::uint8_t>(a.data));
        // size_bytes is the decoded size, read before the buffer is released on the next line.
        j["size_bytes"] = a.data.size();
        // Swapping with an empty vector frees the buffer's capacity, which clear() would keep.
        std::vector<std::uint8_t>().swap(a.data);
        out.push_back(std::move(j));
    }
    co_return out;
}

asio::awaitable<json::Json> export_message(Shell& shell, CommandArgs args, std::string) {
    auto state = shell.state();
    mail::SaveRawMessage save = [](const std::string& subject, std::string_view raw) {
        // The operation hands this callback the message's subject and raw text, and both go on to
        // save_eml_to_downloads.
        return save_eml_to_downloads(subject, raw);
    };
    co_return json::Json(co_await mail::export_message(state->operation_locks, state->mail_service(),
                                                       args.required<std::string>("messageId"), std::move(save)));
}

}  // namespace

std::span<const Binding> action_commands() {
    // Entries with a null first handler are task coroutines; set_message_category is the only
    // plain handler in this family.
    static const Binding bindings[] = {
        {"apply_mailbox_action", nullptr, apply_mailbox_action},
        {"set_message_starred", nullptr, set_message_starred},
        {"set_message_read", nullptr, set_message_read},
        {"set_message_category", set_message_category},
        {"save_attachment", nullptr, save_attachment},
        {"save_all_attachments", nullptr, save_all_attachments},
        {"forward_attachments", nullptr, forward_attachments},
        {"export_message", nullptr, export_message},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
