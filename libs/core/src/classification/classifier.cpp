/*
 * Loads a bundled ONNX email classifier from a directory and runs it on batches of text. from_dir
 * hashes the manifest into the revision, builds the tokenizer with truncation and padding, opens
 * the runtime library, then creates the session. classify and scores split their input into
 * batches of kClassifierBatchSize and send each batch to Impl::run for six scores per text.
 * classify then picks a category and applies override rules, while scores returns the raw values.
 */
#include "pelso/classification/classifier.hpp"

#include "pelso/support/error.hpp"

// The runtime library is opened on first use (see ensure_runtime_loaded), so the wrapper's API pointer is
// set by hand rather than at static initialisation.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace pelso::classification {

namespace fs = std::filesystem;

namespace {

// Lowercase hex of the digest, two characters per byte, so 64 characters for SHA-256's 32 bytes.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: a byte 0xA7 becomes "a7".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// Opened by its soname through the programs' rpath. Loading it at start-up cost every command tens of
// milliseconds, and only classification uses it.
constexpr const char* kRuntimeLibrary = "libonnxruntime.so.1";

// Opens the runtime once per process and hands its API table to the C++ wrapper; throws when that failed.
void ensure_runtime_loaded() {
    static std::once_flag once;
    // The first failure is kept, so every later call throws the same error instead of retrying the
    // load.
    static std::optional<Error> failure;
    std::call_once(once, [] {
        void* handle = dlopen(kRuntimeLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            failure = Error(std::string("could not open ") + kRuntimeLibrary + ": " + dlerror(), ErrorKind::io);
            return;
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
        const OrtApiBase* base = get_api_base ? get_api_base() : nullptr;
        // GetApi yields null when the library does not support this API version, which is reported
        // below.
        const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
        if (!api) {
            failure = Error(std::string(kRuntimeLibrary) + " does not offer ONNX Runtime API version " +
                                std::to_string(ORT_API_VERSION),
                            ErrorKind::io);
            return;
        }
        // Kept open for the life of the process: the runtime's objects live as long.
        Ort::InitApi(api);
    });
    if (failure) throw *failure;
}

// One environment per process: the runtime's logging and thread pools hang off it.
Ort::Env& ort_env() {
    // Created on first call, which from_dir makes only after ensure_runtime_loaded has installed
    // the API table.
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "pelso-classifier");
    return env;
}

// The Ort exception type is dropped here; only its message text survives.
Error ort_error(const Ort::Exception& e) { return Error(e.what()); }

// A key for the IEEE 754 total order of a float: larger key, larger value.
std::int32_t total_order_key(float value) {
    // Negative floats have the sign bit set, so as int32 they sort backwards, and flipping the
    // other 31 bits reverses them. -2.0f thus gets a smaller key than -1.0f, and -0.0f gets key
    // -1, just below the key 0 of +0.0f.
    auto bits = std::bit_cast<std::int32_t>(value);
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

}  // namespace

// Reads a whole asset file as bytes; a failure to open or to read throws an io error whose context
// names the asset.
std::string read_asset(const fs::path& dir, std::string_view name) {
    const fs::path path = dir / fs::path(std::string(name));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Error cause(std::string(std::strerror(errno)) + ": " + path.string(), ErrorKind::io);
        throw std::move(cause).with_context("missing bundled classifier asset: " + std::string(name));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An ordinary end of file does not set badbit, so this catches only a read error partway
    // through.
    if (in.bad())
        throw Error("read failed: " + path.string(), ErrorKind::io)
            .with_context("missing bundled classifier asset: " + std::string(name));
    return bytes;
}

// Index of the largest score under total_order_key; ties go to the later position, so {0.1, 0.4,
// 0.4} yields 2. An empty or one-element row yields 0.
std::size_t winning_position(std::span<const float> row) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < row.size(); ++i)
        if (total_order_key(row[i]) >= total_order_key(row[best])) best = i;
    return best;
}

// Everything a loaded classifier needs; session starts empty and from_dir fills it in.
struct LocalEmailClassifier::Impl {
    Tokenizer tokenizer;
    Ort::Session session{nullptr};
    std::string revision;

    explicit Impl(Tokenizer t) : tokenizer(std::move(t)) {}

    // Runs one batch of at most 16 texts; returns 6 scores per text.
    std::vector<float> run(const std::vector<std::string>& texts) const {
        std::vector<Encoding> encodings;
        try {
            // The padding set in from_dir is what gives every encoding in a batch the same length,
            // which is checked below.
            encodings = tokenizer.encode_batch(texts, true);
        } catch (const Error& e) {
            throw Error("could not tokenize emails for local classification: " + e.full_message());
        }
        // The first encoding fixes the width: 3 texts of 40 tokens give shape {3, 40} and 120
        // elements per tensor.
        if (encodings.empty() || encodings.front().ids.empty())
            throw Error("email classifier tokenizer produced an empty sequence");
        const std::size_t rows = encodings.size();
        const std::size_t length = encodings.front().ids.size();
        std::vector<std::int64_t> ids, mask;
        ids.reserve(rows * length);
        mask.reserve(rows * length);
        // ids and mask are flattened row by row to match the [rows, length] shape.
        for (const auto& e : encodings) {
            if (e.ids.size() != length) throw Error("email classifier tokenizer produced ragged encodings");
            ids.insert(ids.end(), e.ids.begin(), e.ids.end());
            mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
        }
        const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(length)};
        auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::array<Ort::Value, 2> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}};
        try {
            // These tensors point into ids and mask rather than copying them, so both vectors must
            // outlive Run.
            inputs[0] = Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size());
            inputs[1] = Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size());
        } catch (const Ort::Exception& e) {
            throw ort_error(e);
        }
        static constexpr const char* kInputNames[] = {"input_ids", "attention_mask"};
        static constexpr const char* kOutputNames[] = {"category_probs"};
        std::vector<Ort::Value> outputs;
        try {
            // Session::Run is not const in the wrapper; inputs are bound by name to the model's
            // input_ids and attention_mask.
            outputs = const_cast<Ort::Session&>(session).Run(Ort::RunOptions{nullptr}, kInputNames, inputs.data(), 2,
                                                             kOutputNames, 1);
        } catch (const Ort::Exception& e) {
            throw ort_error(e).with_context("could not run bundled ONNX email classifier");
        }
        const float* data = nullptr;
        std::size_t count = 0;
        try {
            auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                throw Error("category_probs is not a tensor of 32-bit floats")
                    .with_context("bundled classifier returned invalid category probabilities");
            count = info.GetElementCount();
            data = outputs[0].GetTensorData<float>();
        } catch (const Ort::Exception& e) {
            throw ort_error(e).with_context("bundled classifier returned invalid category probabilities");
        }
        // Six scores per row is what classify and scores rely on when they read rows at offsets of
        // 6.
        if (count != 6 * rows) throw Error("bundled classifier returned an unexpected category shape");
        // Copied out because the buffer belongs to outputs, which is destroyed on return.
        return std::vector<float>(data, data + count);
    }
};

LocalEmailClassifier::LocalEmailClassifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalEmailClassifier::LocalEmailClassifier(LocalEmailClassifier&&) noexcept = default;
LocalEmailClassifier& LocalEmailClassifier::operator=(LocalEmailClassifier&&) noexcept = default;
LocalEmailClassifier::~LocalEmailClassifier() = default;

LocalEmailClassifier LocalEmailClassifier::from_dir(const fs::path& dir, ClassifierRuntimeOptions options) {
    const std::string manifest = read_asset(dir, "MANIFEST.json");
    // Any change to MANIFEST.json, down to one byte, yields a different revision.
    std::string revision = sha256_hex(manifest);
    const std::string description = read_asset(dir, "tokenizer.json");
    std::optional<Tokenizer> tokenizer;
    try {
        tokenizer.emplace(Tokenizer::from_json(description));
    } catch (const Error& e) {
        // Rethrown with the original kind, so callers can still tell io failures from others.
        throw Error("could not load bundled email-classifier tokenizer: " + e.full_message(), e.kind());
    }
    try {
        tokenizer->set_truncation(TruncationSettings{kClassifierMaxTokens});
    } catch (const Error& e) {
        throw Error("could not configure email-classifier tokenizer truncation: " + e.full_message(), e.kind());
    }
    tokenizer->set_padding(PaddingSettings{});

    // Before any runtime object exists: even an empty one calls into the runtime when destroyed.
    try {
        ensure_runtime_loaded();
    } catch (const Error& e) {
        throw e.with_context("could not create bundled email-classifier runtime");
    }
    auto impl = std::make_unique<Impl>(std::move(*tokenizer));
    impl->revision = std::move(revision);
    Ort::SessionOptions session_options{nullptr};
    try {
        session_options = Ort::SessionOptions();
        // A positive count sets the per-operator thread count and runs graph nodes one at a time;
        // zero or less keeps the runtime defaults.
        if (options.intra_op_threads > 0) {
            session_options.SetIntraOpNumThreads(options.intra_op_threads);
            session_options.SetInterOpNumThreads(1);
        }
    } catch (const Ort::Exception& e) {
        throw ort_error(e).with_context("could not create bundled email-classifier runtime");
    }
    try {
        // The model file is loaded by path from the same directory as the other assets.
        impl->session = Ort::Session(ort_env(), (dir / "model.onnx").c_str(), session_options);
    } catch (const Ort::Exception& e) {
        throw ort_error(e).with_context("could not load bundled ONNX email classifier");
    }
    return LocalEmailClassifier(std::move(impl));
}

const std::string& LocalEmailClassifier::revision() const { return impl_->revision; }
const Tokenizer& LocalEmailClassifier::tokenizer() const { return impl_->tokenizer; }

// Returns one result per input, in input order. Within a batch, row i of the scores starts at 6*i,
// and its winner indexes kModelOutputCategories before the override rules may replace it.
std::vector<ModelClassification> LocalEmailClassifier::classify(std::span<const EmailClassificationInput> inputs) const {
    std::vector<ModelClassification> out;
    out.reserve(inputs.size());
    for (std::size_t start = 0; start < inputs.size(); start += kClassifierBatchSize) {
        auto chunk = inputs.subspan(start, std::min(kClassifierBatchSize, inputs.size() - start));
        std::vector<std::string> texts;
        texts.reserve(chunk.size());
        for (const auto& input : chunk) texts.push_back(email_text(input));
        const std::vector<float> values = impl_->run(texts);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            std::span<const float> row(values.data() + 6 * i, 6);
            const std::size_t position = winning_position(row);
            const std::string_view model_category = kModelOutputCategories[position];
            std::string category = apply_override_rules(model_category, ClassificationEvidence::from_input(chunk[i]));
            std::optional<double> confidence;
            // The confidence is the model's own score, given only when the rules kept the model's
            // category; an overridden category has none.
            if (category == model_category) confidence = static_cast<double>(row[position]);
            out.push_back(ModelClassification{std::move(category), confidence});
        }
    }
    return out;
}

// Raw scores for arbitrary texts, with no input building and no override rules; the texts go to
// the model as given.
std::vector<std::array<float, 6>> LocalEmailClassifier::scores(std::span<const std::string> texts) const {
    std::vector<std::array<float, 6>> out;
    for (std::size_t start = 0; start < texts.size(); start += kClassifierBatchSize) {
        // The last chunk is shorter: with batch size B and 2B+3 texts, the chunks hold B, B and 3.
        std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                       texts.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(texts.size(), start + kClassifierBatchSize)));
        const std::vector<float> values = impl_->run(chunk);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            std::array<float, 6> row{};
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(6 * i), 6, row.begin());
            out.push_back(row);
        }
    }
    return out;
}

}  // namespace pelso::classification
