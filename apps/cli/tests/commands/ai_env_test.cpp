// The AI settings the tool reads from the environment: defaults, what counts as set, and the provider
// each combination builds.

#include "ai_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace pelso;
using namespace pelso::cli;

namespace {

// Clears every AI variable before and after each test. Values from the shell cannot leak into a
// test, and what one test sets does not reach the next.
class AiEnv : public ::testing::Test {
protected:
    AiEnv() {
        for (const char* name : {kAiProviderVariable, kAiModelVariable, kAiBaseUrlVariable, kAiExecutableVariable,
                                 kAiModelPathVariable, kAiApiKeyVariable})
            unsetenv(name);
    }
    ~AiEnv() override {
        for (const char* name : {kAiProviderVariable, kAiModelVariable, kAiBaseUrlVariable, kAiExecutableVariable,
                                 kAiModelPathVariable, kAiApiKeyVariable})
            unsetenv(name);
    }
};

// Returns the provider alternative of type T. It throws when the service built a different one, so
// a wrong provider fails the test with a message instead of crashing on a null pointer.
template <class T>
const T& provider_of(const ai::AiService& service) {
    const T* p = std::get_if<T>(&service.config().provider.kind);
    if (!p) throw std::runtime_error("another provider was built");
    return *p;
}

}  // namespace

// With no variable set, the service uses Ollama on localhost port 11434 with the default model and
// no API key.
TEST_F(AiEnv, WithNothingSetTheLocalOllamaServerIsAskedForTheDefaultModel) {
    auto service = ai_from_env();
    const auto& ollama = provider_of<ai::AiProvider::Ollama>(service);
    EXPECT_EQ(ollama.base_url.serialized, "http://127.0.0.1:11434/");
    EXPECT_EQ(ollama.model, "qwen2.5:1.5b");
    EXPECT_FALSE(service.config().api_key);
}

TEST_F(AiEnv, OpenAiUsesThePublicEndpointByDefaultAndTheKeyAsGiven) {
    // The key is kept exactly as given, surrounding spaces included. With no model set, OpenAI
    // gets the same default model as Ollama.
    setenv(kAiProviderVariable, "openai", 1);
    setenv(kAiApiKeyVariable, " sk-with-spaces ", 1);
    auto service = ai_from_env();
    const auto& openai = provider_of<ai::AiProvider::OpenAi>(service);
    EXPECT_EQ(openai.base_url.serialized, "https://api.openai.com/v1/");
    EXPECT_EQ(openai.model, "qwen2.5:1.5b");
    ASSERT_TRUE(service.config().api_key);
    EXPECT_EQ(service.config().api_key->expose(), " sk-with-spaces ");

    // An empty value still counts as set: the key and the model become empty strings. The base URL
    // is normalised: scheme and host are lower-cased, the explicit port 443 is kept even under
    // http, and the path gets no trailing slash.
    setenv(kAiApiKeyVariable, "", 1);
    setenv(kAiBaseUrlVariable, "HTTP://Example.COM:443/v2", 1);
    setenv(kAiModelVariable, "", 1);
    auto empty = ai_from_env();
    ASSERT_TRUE(empty.config().api_key);  // an empty key is a key
    EXPECT_EQ(empty.config().api_key->expose(), "");
    EXPECT_EQ(provider_of<ai::AiProvider::OpenAi>(empty).base_url.serialized, "http://example.com:443/v2");
    EXPECT_EQ(provider_of<ai::AiProvider::OpenAi>(empty).model, "");
}

TEST_F(AiEnv, TextThatIsNotUtf8CountsAsUnsetWhilePathsKeepTheirBytes) {
    // A provider and a key that are not valid UTF-8 are treated as unset, so the provider falls
    // back to Ollama and there is no key.
    setenv(kAiProviderVariable, "open\xff", 1);
    setenv(kAiApiKeyVariable, "sk-\xfe", 1);
    auto service = ai_from_env();
    EXPECT_NO_THROW(provider_of<ai::AiProvider::Ollama>(service));
    EXPECT_FALSE(service.config().api_key);

    setenv(kAiProviderVariable, "local", 1);
    // The executable path is kept byte for byte even though it is not UTF-8. An empty model path
    // stays empty, and no arguments are added.
    setenv(kAiExecutableVariable, "/opt/llm/r\xe9sum\xe9-run", 1);
    setenv(kAiModelPathVariable, "", 1);
    auto local = ai_from_env();
    const auto& l = provider_of<ai::AiProvider::Local>(local);
    EXPECT_EQ(l.executable.string(), "/opt/llm/r\xe9sum\xe9-run");
    EXPECT_EQ(l.model_path.string(), "");
    EXPECT_TRUE(l.args.empty());
}
