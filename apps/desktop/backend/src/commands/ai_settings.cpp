/*
 * Turns the page's AI settings into a provider and a service for one call, and keeps the API key
 * in the store's secrets together with the base URL it was saved for. The stored key is read only
 * for the OpenAI-compatible provider. It is sent only when its saved URL matches the call's
 * exactly and that URL is https or loopback. Saving writes both secrets in one call, and removing
 * deletes both.
 */
#include "commands/ai_settings.hpp"

#include "pelso/secrets/credentials.hpp"
#include "pelso/support/error.hpp"

namespace pelso::desktop {

namespace {

bool is_loopback(const Url& url) {
    if (url.ip) {
        if (!url.ip->v6) return (url.ip->v4_value() >> 24) == 127;
        IpAddress one{};
        one.v6 = true;
        one.bytes[15] = 1;
        // For IPv6 only ::1 counts, built here as fifteen zero bytes followed by a 1.
        return *url.ip == one;
    }
    // A host name counts only when it is exactly localhost.
    return url.host && *url.host == "localhost";
}

}  // namespace

AiInput read_ai_input(const json::Json& v) {
    json::ObjectReader r(v, "AiInput");
    AiInput in;
    in.provider = r.required<std::string>("provider");
    in.base_url = r.optional<std::string>("baseUrl");
    in.model = r.required<std::string>("model");
    in.api_key = r.optional<std::string>("apiKey");
    in.executable = r.optional<std::string>("executable");
    in.model_path = r.optional<std::string>("modelPath");
    const json::Json* ids = r.find("messageIds");
    // messageIds is required and must be an array whose elements each read as a string; an empty
    // array is accepted.
    if (!ids) throw json::missing_field("messageIds");
    if (!ids->is_array()) throw json::invalid_type(*ids, "a sequence");
    for (const auto& id : *ids) in.message_ids.push_back(json::read_as<std::string>(id));
    in.instruction = r.optional<std::string>("instruction");
    return in;
}

std::string ai_key_credential_name() { return std::string(secrets::APPLICATION_IDENTIFIER) + ":ai:api-key"; }

std::string ai_key_base_url_credential_name() {
    return std::string(secrets::APPLICATION_IDENTIFIER) + ":ai:api-key-base-url";
}

bool stored_key_may_go_to(const Url& stored_for, const Url& target) {
    // The comparison uses the serialized form, so any difference in scheme, host, port or path
    // withholds the key.
    if (stored_for.serialized != target.serialized) return false;
    return target.scheme == "https" || (target.scheme == "http" && is_loopback(target));
}

ai::AiProvider ai_provider_from(const AiInput& input) {
    if (input.provider == "ollama")
        return {ai::AiProvider::Ollama{ai::parse_base_url(input.base_url.value_or(std::string(ai::kOllamaDefaultBaseUrl))),
                                       input.model}};
    if (input.provider == "openai")
        return {ai::AiProvider::OpenAi{ai::parse_base_url(input.base_url.value_or(std::string(ai::kOpenAiDefaultBaseUrl))),
                                       input.model}};
    if (input.provider == "local") {
        if (!input.executable) throw Error("Local AI executable is required", ErrorKind::invalid_input);
        if (!input.model_path) throw Error("Local model path is required", ErrorKind::invalid_input);
        // Unlike the server providers, the local one has no defaults, so both paths must be given.
        return {ai::AiProvider::Local{*input.executable, *input.model_path, {}}};
    }
    throw Error("Unknown AI provider", ErrorKind::invalid_input);
}

ai::AiService build_ai_service(const Store& store, const AiInput& input) {
    ai::AiConfig config{ai_provider_from(input), std::nullopt};
    if (input.api_key && !input.api_key->empty()) {
        // A key given with the call is used for every provider, local and Ollama included.
        config.api_key.emplace(std::string_view(*input.api_key));
    } else if (const auto* openai = std::get_if<ai::AiProvider::OpenAi>(&config.provider.kind)) {
        // Only the OpenAI-compatible provider sends a key; the stored one is not even read for the others.
        auto stored = store.secret(ai_key_credential_name());
        auto stored_for = store.secret(ai_key_base_url_credential_name());
        auto bound = stored_for ? parse_absolute_url(*stored_for) : std::nullopt;
        // Three things must hold: a key is stored, its saved URL parses, and that URL permits this
        // base URL. Otherwise the service has no key.
        if (stored && bound && stored_key_may_go_to(*bound, openai->base_url)) config.api_key.emplace(std::move(*stored));
    }
    return ai::AiService(std::move(config));
}

void store_ai_api_key(const Store& store, const std::string& key, const std::optional<std::string>& base_url) {
    if (key.empty()) {
        store.delete_secrets({ai_key_credential_name(), ai_key_base_url_credential_name()});
        return;
    }
    const Url url = ai::parse_base_url(base_url.value_or(std::string(ai::kOpenAiDefaultBaseUrl)));
    // Checking the URL against itself reduces to the scheme test: https anywhere, plain http only
    // to loopback.
    if (!stored_key_may_go_to(url, url))
        throw Error("An API key can be kept only for an https address or one on this computer", ErrorKind::refused);
    // One transaction: a failure between two writes would bind the old key to the new address.
    store.set_secrets({{ai_key_base_url_credential_name(), url.serialized}, {ai_key_credential_name(), key}});
}

}  // namespace pelso::desktop
