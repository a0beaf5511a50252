#include "commands/families.hpp"

#include "pelso/provider/provider.hpp"

namespace pelso::desktop::commands {

namespace {

json::Json accounts(Shell& shell, const CommandArgs&, const std::string&) {
    json::Json out = json::Json::array();
    for (const auto& account : shell.state()->store.accounts()) {
        json::Json j;
        to_json(j, account);
        out.push_back(std::move(j));
    }
    return out;
}

json::Json provider_presets(Shell&, const CommandArgs&, const std::string&) {
    json::Json out = json::Json::array();
    for (const auto& preset : provider::PROVIDER_PRESETS) {
        json::Json j;
        to_json(j, preset);
        out.push_back(std::move(j));
    }
    return out;
}

json::Json mail_rebuild_status(Shell& shell, const CommandArgs&, const std::string&) {
    auto state = shell.state();
    json::Json out = json::Json::array();
    std::lock_guard lock(state->mail_rebuild_progress_lock);
    for (const auto& [id, progress] : state->mail_rebuild_progress) {
        json::Json j;
        to_json(j, progress);
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

std::span<const Binding> account_commands() {
    static const Binding bindings[] = {
        {"accounts", accounts},
        {"provider_presets", provider_presets},
        {"mail_rebuild_status", mail_rebuild_status},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
