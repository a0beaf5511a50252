#pragma once

#include "cli.hpp"

#include "pelso/ai/ai.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

namespace pelso::cli {

// The AI settings of the tool, all read from the environment each time a command runs.
inline constexpr const char* kAiProviderVariable = "PELSO_AI_PROVIDER";
inline constexpr const char* kAiModelVariable = "PELSO_AI_MODEL";
inline constexpr const char* kAiBaseUrlVariable = "PELSO_AI_BASE_URL";
inline constexpr const char* kAiExecutableVariable = "PELSO_AI_EXECUTABLE";
inline constexpr const char* kAiModelPathVariable = "PELSO_AI_MODEL_PATH";
inline constexpr const char* kAiApiKeyVariable = "PELSO_AI_API_KEY";

inline constexpr std::string_view kDefaultAiProvider = "ollama";
inline constexpr std::string_view kDefaultAiModel = "qwen2.5:1.5b";

// The service the environment describes. A text variable that is not valid UTF-8 counts as unset; an
// empty one counts as set. Fails with "PELSO_AI_PROVIDER must be ollama, openai, or local",
// "PELSO_AI_EXECUTABLE is required", "PELSO_AI_MODEL_PATH is required" or the URL parser's error.
ai::AiService ai_from_env();

// `ai summarize`: the stored messages of the ids (unknown ids skipped, oldest first) summarised by the
// configured provider; the reply and a newline are printed in both output modes.
asio::awaitable<void> ai(Store store, AiCommand command, bool json);

}  // namespace pelso::cli
