#pragma once

// The desktop's AI settings: what the page sends with each AI call, the service built from it, and the
// API key kept in the vault together with the one base URL it may be sent to.

#include "pelso/ai/ai.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/json.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelso::desktop {

struct AppState;

inline constexpr std::string_view kAiDraftInstruction =
    "Write a concise email draft. Return only the draft body. Do not invent commitments or facts.";

struct AiInput {
    std::string provider;  // "local", "ollama" or "openai", exactly
    std::optional<std::string> base_url;
    std::string model;
    std::optional<std::string> api_key;  // for this call only; empty selects the stored key
    std::optional<std::string> executable;
    std::optional<std::string> model_path;
    std::vector<std::string> message_ids;
    std::optional<std::string> instruction;
};
// Reads "input"; a missing required key or a value of the wrong type fails with the JSON reader's text.
AiInput read_ai_input(const json::Json& v);

// The credential names of the stored key and of the base URL it was stored for.
std::string ai_key_credential_name();
std::string ai_key_base_url_credential_name();

// A stored key travels only to the base URL it was stored for, and only over https or to this computer:
// a page that names another address, or plain http elsewhere, gets no key.
bool stored_key_may_go_to(const Url& stored_for, const Url& target);

// The service for one call: the provider from the input (defaults for an absent base URL), and the
// key: the call's own when given and not empty, else the stored one where it may go.
ai::AiService build_ai_service(const Store& store, const AiInput& input);
// The provider alone, with its base URL when it has one.
ai::AiProvider ai_provider_from(const AiInput& input);

// Stores the key for `base_url` (the OpenAI-compatible default when absent), replacing any stored key;
// an empty key removes it. A base URL that is neither https nor a loopback address is refused.
void store_ai_api_key(const Store& store, const std::string& key, const std::optional<std::string>& base_url);

// The commands' work, callable from the back end and its tests (no page may call the commands).
// Whether the provider answers: the local program's two files exist; a server answers its listing with
// a 2xx head within 2 s (Ollama) or 3 s (OpenAI-compatible).
bool ai_available_for(const Store& store, const AiInput& input);
// The messages in the order of the ids, each with its text (the store's body, else fetched), then one
// completion; the first failing id in list order fails the call.
asio::awaitable<std::string> ai_summarize_for(std::shared_ptr<AppState> state, AiInput input);
asio::awaitable<std::string> ai_draft_for(std::shared_ptr<AppState> state, AiInput input);

}  // namespace pelso::desktop
