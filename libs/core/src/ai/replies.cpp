/*
 * Reads the JSON replies of OpenAI-compatible and Ollama chat endpoints, keeping only each
 * message's text content.
 */
#include "pelso/ai/ai.hpp"

namespace pelso::ai {

void read_value(const json::Json& v, ChatMessage& out) {
    json::ObjectReader r(v, "ChatMessage");
    out.content = r.required<std::string>("content");
}

void read_value(const json::Json& v, ChatChoice& out) {
    json::ObjectReader r(v, "ChatChoice");
    out.message = r.required<ChatMessage>("message");
}

void read_value(const json::Json& v, ChatResponse& out) {
    json::ObjectReader r(v, "ChatResponse");
    // "choices" is checked by hand, so a missing field and a non-array field get their own errors.
    // Each element is read as a ChatChoice. An empty array is accepted here and refused by
    // complete_openai.
    const json::Json* choices = r.find("choices");
    if (!choices) throw json::missing_field("choices");
    if (!choices->is_array()) throw json::invalid_type(*choices, "a sequence");
    out.choices.clear();
    for (const auto& choice : *choices) out.choices.push_back(json::read_as<ChatChoice>(choice));
}

void read_value(const json::Json& v, OllamaResponse& out) {
    json::ObjectReader r(v, "OllamaResponse");
    out.message = r.required<ChatMessage>("message");
}

}  // namespace pelso::ai
