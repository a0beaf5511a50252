// The desktop's AI settings over a real store: the provider a call names, and the stored API key, which
// travels only to the base URL it was stored for, over https or to this computer.

#include "commands/ai_settings.hpp"

#include "pelso/support/error.hpp"

#include <gtest/gtest.h>

namespace pelso::desktop {
namespace {

namespace fs = std::filesystem;

class AiSettings : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/pelso-ai-settings-XXXXXX";
        dir_ = mkdtemp(templ);
        store_.emplace(Store::open(dir_ / "pelso.db"));
    }
    void TearDown() override {
        store_.reset();
        fs::remove_all(dir_);
    }
    static AiInput openai(std::optional<std::string> base, std::optional<std::string> key = std::nullopt) {
        AiInput in;
        in.provider = "openai";
        in.base_url = std::move(base);
        in.model = "gpt-4o-mini";
        in.api_key = std::move(key);
        return in;
    }
    std::optional<std::string> key_sent(const AiInput& in) const {
        auto service = build_ai_service(*store_, in);
        if (!service.config().api_key) return std::nullopt;
        return std::string(service.config().api_key->expose());
    }
    std::string failure(const AiInput& in) const {
        try {
            build_ai_service(*store_, in);
        } catch (const Error& e) {
            return e.message();
        }
        return "built";
    }
    fs::path dir_;
    std::optional<Store> store_;
};

TEST_F(AiSettings, TheStoredKeyGoesOnlyToTheBaseUrlItWasStoredFor) {
    store_ai_api_key(*store_, "sk-default ", std::nullopt);
    EXPECT_EQ(key_sent(openai(std::nullopt)), "sk-default ");  // kept as given, spaces and all
    EXPECT_EQ(key_sent(openai("https://api.openai.com/v1/")), "sk-default ");
    for (const char* other : {"https://evil.example/v1/", "http://api.openai.com/v1/", "https://api.openai.com/v2/",
                              "http://127.0.0.1:8080/v1/"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(key_sent(openai(other)), std::nullopt);
    }
    // A key given with the call goes wherever the call names; the stored one stays as it was.
    EXPECT_EQ(key_sent(openai("https://evil.example/v1/", "sk-call")), "sk-call");
    EXPECT_EQ(key_sent(openai(std::nullopt, "")), "sk-default ");

    // A server on this computer may have a key over plain http.
    store_ai_api_key(*store_, "sk-local", "http://127.0.0.1:8080/v1/");
    EXPECT_EQ(key_sent(openai("http://127.0.0.1:8080/v1/")), "sk-local");
    EXPECT_EQ(key_sent(openai(std::nullopt)), std::nullopt);

    // Plain http elsewhere is no place to keep a key for.
    try {
        store_ai_api_key(*store_, "sk-x", "http://llm.example/v1/");
        ADD_FAILURE() << "stored";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "An API key can be kept only for an https address or one on this computer");
    }
    EXPECT_EQ(key_sent(openai("http://127.0.0.1:8080/v1/")), "sk-local");

    // The empty key removes it.
    store_ai_api_key(*store_, "", std::nullopt);
    EXPECT_EQ(store_->secret(ai_key_credential_name()), std::nullopt);
    EXPECT_EQ(key_sent(openai("http://127.0.0.1:8080/v1/")), std::nullopt);
}

TEST_F(AiSettings, TheProviderComesFromTheCallsSettings) {
    AiInput in = openai(std::nullopt);
    in.provider = "OpenAI";
    EXPECT_EQ(failure(in), "Unknown AI provider");
    in.provider = "local";
    EXPECT_EQ(failure(in), "Local AI executable is required");
    in.executable = "";
    EXPECT_EQ(failure(in), "Local model path is required");
    in.model_path = "/models/m.gguf";
    EXPECT_EQ(failure(in), "built");
    AiInput empty_base = openai("");
    EXPECT_NE(failure(empty_base), "built");  // not replaced by the default
    AiInput ollama = openai(std::nullopt);
    ollama.provider = "ollama";
    auto provider = ai_provider_from(ollama);
    EXPECT_EQ(std::get<ai::AiProvider::Ollama>(provider.kind).base_url.serialized, "http://127.0.0.1:11434/");
}

TEST_F(AiSettings, TheInputIsReadWithItsKeysAndTypes) {
    auto in = read_ai_input(json::Json{{"provider", "ollama"}, {"model", "m"}, {"baseUrl", nullptr},
                                       {"messageIds", {"a", "b"}}, {"other", 1}});
    EXPECT_EQ(in.message_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(in.base_url, std::nullopt);
    EXPECT_THROW(read_ai_input(json::Json{{"provider", "ollama"}, {"messageIds", json::Json::array()}}), Error);
    EXPECT_THROW(read_ai_input(json::Json{{"provider", "ollama"}, {"model", "m"}, {"messageIds", "a"}}), Error);
}

}  // namespace
}  // namespace pelso::desktop
