/*
 * Runs the local model over stored messages and refreshes Gmail category labels. A classification
 * run takes a fresh owner id, claims the store's classification revision for it with the model's
 * revision, and classifies in batches. It works either on the pending set, asked for again until
 * empty, or with --all on one full list cut into slices. The claim is released whatever the
 * outcome. The classify command runs all of this on the blocking pool and prints the total. The
 * Gmail refresh acts on each selected account and prints one result per account as it finishes.
 */
#include "classify_commands.hpp"

#include "connection_settings.hpp"
#include "output.hpp"
#include "sync_commands.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/classification/batch.hpp"
#include "pelso/mail/gmail_categories.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/support/uuid.hpp"

#include <fmt/format.h>

namespace pelso::cli {

using classification::LocalEmailClassifier;

std::size_t classify_batch(const Store& store, const LocalEmailClassifier& classifier, const std::string& owner,
                           const std::vector<MailSummary>& messages) {
    // The claim is made again before every batch, so a long run renews its hold each time.
    store.claim_classification_revision(owner, classifier.revision());
    return classification::run_classification_batch(store, classifier, owner, messages, kTerminalStaleAdvice);
}

std::uint64_t run_owned_classification(const Store& store, const ClassifyArgs& args, const std::string& owner) {
    const auto classifier = LocalEmailClassifier::from_dir(args.model_dir);
    store.claim_classification_revision(owner, classifier.revision());
    std::uint64_t total = 0;
    // Without --all, the pending set is asked for again after each batch; the loop stops at the
    // first empty answer.
    if (!args.all) {
        // Each successful batch moves its messages out of the pending set, so the loop ends.
        while (true) {
            auto batch = store.messages_for_model_classification_batch(kClassificationBatchSize);
            if (batch.empty()) break;
            total += classify_batch(store, classifier, owner, batch);
        }
        return total;
    }
    // With --all, the list is read once and then sliced. For example, 150 messages with a batch
    // size of 64 give slices [0,64), [64,128) and [128,150).
    const auto messages = store.messages_for_model_reclassification();
    for (std::size_t start = 0; start < messages.size(); start += kClassificationBatchSize) {
        const auto end = std::min(messages.size(), start + kClassificationBatchSize);
        std::vector<MailSummary> slice(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                       messages.begin() + static_cast<std::ptrdiff_t>(end));
        total += classify_batch(store, classifier, owner, slice);
    }
    return total;
}

std::uint64_t run_classification(const Store& store, const ClassifyArgs& args) {
    // A new random owner id per run keeps one run's claim apart from another's.
    const std::string owner = Uuid::new_v4().to_string();
    std::uint64_t count = 0;
    // The first failure is kept while release is still attempted. A release failure is reported
    // only when the run itself succeeded.
    std::optional<Error> failure;
    try {
        count = run_owned_classification(store, args, owner);
    } catch (...) {
        failure = current_exception_as_error();
    }
    try {
        store.release_classification_revision(owner);
    } catch (...) {
        if (!failure) failure = current_exception_as_error();
    }
    if (failure) throw std::move(*failure);
    return count;
}

asio::awaitable<void> classify(Store store, ClassifyArgs args, bool json) {
    // Model inference and the store are blocking work.
    auto classify_stored = [&] { return run_classification(store, args); };
    const std::uint64_t count = co_await async::run_blocking(classify_stored);
    if (json) {
        BuiltObject object = BuiltObject::object();
        object["classified"] = count;
        // JSON output is a single compact line, {"classified": n}.
        print_compact_line(object);
    } else {
        print_line(fmt::format("classified {} messages with the local ONNX model", count));
    }
}

asio::awaitable<void> refresh_gmail_categories(Store store, SyncArgs args, bool json) {
    mail::MailService service(store);
    service.set_imap_options(imap_connect_options());
    auto accounts = [&] { return store.accounts(); };
    auto stored = co_await async::run_blocking(accounts);
    for (const auto& account : accounts_to_sync(std::move(stored), args)) {
        // A non-Gmail account fails the command when --account named it; otherwise it is skipped
        // silently.
        if (account.provider_id != "gmail") {
            if (args.account) throw Error("Gmail category refresh requires a Gmail account", ErrorKind::invalid_input);
            continue;
        }
        std::uint64_t refreshed = 0;
        try {
            refreshed = co_await mail::refresh_gmail_categories(service, account);
        } catch (...) {
            // The failure names the account's email. Accounts printed before it keep their output.
            throw current_exception_as_error().with_context("Gmail category refresh failed for " + account.email);
        }
        // Each account's result is printed as soon as its refresh ends, not collected first.
        if (json) {
            BuiltObject object = BuiltObject::object();
            object["account_id"] = account.id.to_string();
            object["refreshed_category_labels"] = refreshed;
            print_value(object, true);
        } else {
            print_line(fmt::format("{}: refreshed Gmail category labels for {} messages", account.email, refreshed));
        }
    }
}

}  // namespace pelso::cli
