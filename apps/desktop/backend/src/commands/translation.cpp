/*
 * Binds the translation model commands to the catalogue, detection and install code under the app
 * data directory. They list packs, list one pack's files, detect a text's language, install a pack
 * with optional progress sent to a window channel, cancel an install and remove a pack. Each
 * handler is plain, and its thread comes from the command table.
 */
#include "commands/families.hpp"

#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "translation/catalogue.hpp"
#include "translation/detect.hpp"
#include "translation/install.hpp"

namespace pelso::desktop::commands {

namespace {

namespace tr = translation;

// Listing and the files of one pack verify packs on disk (hashing tens of megabytes the first time),
// so both run on the blocking pool, never on the GTK thread.
json::Json translation_models(Shell& shell, const CommandArgs&, const std::string&) {
    json::Json out = json::Json::array();
    for (const auto& status : tr::model_statuses(shell.state()->data_dir)) out.push_back(tr::to_json(status));
    return out;
}

json::Json translation_model_files(Shell& shell, const CommandArgs& args, const std::string&) {
    return tr::to_json(tr::installed_model_files(shell.state()->data_dir, args.required<std::string>("source")));
}

json::Json translation_detect_language(Shell&, const CommandArgs& args, const std::string&) {
    const tr::Detection d = tr::detect_language(args.required<std::string>("text"));
    json::Json out = json::Json::object();
    out["language"] = d.language;
    out["languageName"] = d.language_name;
    out["reliable"] = d.reliable;
    return out;
}

json::Json translation_install_model(Shell& shell, const CommandArgs& args, const std::string& window) {
    const auto source = args.required<std::string>("source");
    std::optional<std::uint64_t> channel;
    // Progress is sent only when onProgress is an object whose __pelsoChannel is an unsigned
    // number; otherwise the install runs and its progress is dropped.
    if (const json::Json* raw = args.raw("onProgress"); raw && raw->is_object())
        if (auto it = raw->find("__pelsoChannel"); it != raw->end() && it->is_number_unsigned())
            channel = it->get<std::uint64_t>();
    // Called by the install for each progress step. The step is turned into JSON here, and the
    // send to the window's channel is posted to the main thread with the window label copied in.
    auto progress = [&](const tr::InstallProgress& p) {
        if (!channel) return;
        Shell::run_on_main([window, id = *channel, message = tr::to_json(p)] {
            Shell::instance().send_to_channel(window, id, message);
        });
    };
    // The install's result is answered as JSON.
    return tr::to_json(tr::install_registered(*shell.state(), source, progress, tr::application_download_settings()));
}

// Listed as a main-thread command, so dispatch_command runs it synchronously while the install it
// cancels runs as a task.
json::Json translation_cancel_install(Shell& shell, const CommandArgs& args, const std::string&) {
    tr::cancel_install(*shell.state(), args.required<std::string>("source"));
    return nullptr;
}

json::Json translation_remove_model(Shell& shell, const CommandArgs& args, const std::string&) {
    tr::remove_model(shell.state()->data_dir, args.required<std::string>("source"));
    return nullptr;
}

}  // namespace

std::span<const Binding> translation_commands() {
    static const Binding bindings[] = {
        {"translation_models", translation_models},
        {"translation_model_files", translation_model_files},
        {"translation_detect_language", translation_detect_language},
        {"translation_install_model", translation_install_model},
        {"translation_cancel_install", translation_cancel_install},
        {"translation_remove_model", translation_remove_model},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
