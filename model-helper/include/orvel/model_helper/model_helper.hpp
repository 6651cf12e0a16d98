#pragma once
// system-model-helper: one JSON request on standard input, JSON event lines on standard output.
//
//   Records      Request (read) and Event (written), one event per line
//   Schema       SchemaNode -> DynamicGenerationSchema (guided generation), or SchemaUnsupported
//   Model        LanguageModel and OperatingSystem: what the run needs of the platform
//   Run          SystemModelHelper::main answers status, count and generate
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::model_helper {

// ---- Constants -------------------------------------------------------------------------------

inline constexpr std::size_t kInputLimit = 1'048'576;  // bytes of standard input that are decoded
inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::int64_t kMinOutputTokens = 1;
inline constexpr std::int64_t kMaxOutputTokens = 4096;
inline constexpr std::int64_t kContextReserve = 256;
inline constexpr std::int64_t kFallbackContextSize = 4096;
inline constexpr int kMaxSchemaDepth = 8;

// ---- Request ---------------------------------------------------------------------------------

struct SchemaNode;

struct SchemaProperty {
    std::string name;
    std::optional<std::string> description;
    bool optional = false;
    std::unique_ptr<SchemaNode> schema;  // never null once decoded
};

struct SchemaNode {
    std::string type;
    std::optional<std::vector<SchemaProperty>> properties;
    std::unique_ptr<SchemaNode> items;
    std::optional<std::int64_t> minimum;
    std::optional<std::int64_t> maximum;
    std::optional<std::int64_t> minItems;
    std::optional<std::int64_t> maxItems;
    std::optional<std::vector<std::string>> values;  // "enum"
};

struct ResponseSchema {
    std::string name;
    SchemaNode root;
};

struct HistoryItem {
    std::string role;
    std::string content;
};

struct Input {
    std::string message;
    std::vector<HistoryItem> history;
};

struct Request {
    std::int64_t version = 0;
    std::string operation;
    std::string locale;
    std::string instructions;
    Input input;
    std::string requestID;
    std::optional<std::int64_t> maxOutputTokens;
    std::optional<std::string> schemaName;
    std::optional<ResponseSchema> responseSchema;
};

struct RequestUnreadable {};

// Decodes the whole of standard input; unknown keys are ignored and null counts as absent for
// optional keys. Input longer than kInputLimit is refused without being decoded.
std::expected<Request, RequestUnreadable> decodeRequest(std::string_view bytes);

// Reads `fd` to end of file, at most `limit` bytes; more (or a read error) is unreadable.
std::expected<std::string, RequestUnreadable> readStandardInput(int fd,
                                                                std::size_t limit = kInputLimit);

// ---- Events ----------------------------------------------------------------------------------

struct Usage {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<std::int64_t> totalTokens;
};

struct Metadata {
    std::optional<std::string> variant;
    std::optional<std::vector<std::string>> capabilities;
    std::string osBuild;
    std::string modelID = "system-default";
    std::optional<std::string> variantDisplayName;
    std::optional<std::vector<std::string>> helperFeatures;
};

struct Event {
    std::int64_t version = kProtocolVersion;
    std::string type;    // "delta", "done", "error"
    std::string status;  // "available", "bridge_unavailable", ...
    std::optional<std::string> text;
    std::optional<std::string> code;
    std::optional<Usage> usage;
    Metadata metadata;
    std::string requestID;
    std::optional<std::int64_t> contextSize;
    std::int64_t elapsedMS = 0;
};

struct EventUnserialisable {};

// Compact JSON without a line feed; absent optionals are left out, never written as null.
std::expected<std::string, EventUnserialisable> encodeEvent(const Event& event);

// ---- Guided-generation schema ----------------------------------------------------------------

struct DynamicGenerationSchema;

struct DynamicGenerationSchemaProperty {
    std::string name;
    std::optional<std::string> description;
    std::unique_ptr<DynamicGenerationSchema> schema;
    bool isOptional = false;
};

struct IntegerGuide {
    enum class Kind { none, minimum, maximum, range };
    Kind kind = Kind::none;
    std::int64_t lower = 0;  // minimum and range
    std::int64_t upper = 0;  // maximum and range
};

// The seven forms guided generation can express.
struct DynamicGenerationSchema {
    enum class Form { object, array, anyOf, text, integer, null };
    Form form = Form::null;
    std::string name;                                         // object and anyOf
    bool representNilExplicitlyInGeneratedContent = false;    // object: always true
    std::vector<DynamicGenerationSchemaProperty> properties;  // object
    std::unique_ptr<DynamicGenerationSchema> arrayOf;         // array
    std::optional<std::int64_t> minimumElements;              // array, exactly as given
    std::optional<std::int64_t> maximumElements;
    std::vector<std::string> choices;  // anyOf
    IntegerGuide guide;                // integer
};

struct SchemaUnsupported {};

std::expected<DynamicGenerationSchema, SchemaUnsupported> dynamicSchema(const SchemaNode& node,
                                                                        const std::string& path,
                                                                        int depth);

// What the model accepts for guided generation and token counting; built by the model.
struct GenerationSchema {
    DynamicGenerationSchema root;
};

// ---- Platform --------------------------------------------------------------------------------

struct OsVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    friend auto operator<=>(const OsVersion&, const OsVersion&) = default;
};

inline constexpr OsVersion kServingGate{26, 4, 0};
inline constexpr OsVersion kCapabilityGate{27, 0, 0};

class OperatingSystem {
public:
    virtual ~OperatingSystem() = default;
    virtual OsVersion version() const = 0;
    virtual std::string versionString() const = 0;  // human-readable
    bool atLeast(OsVersion gate) const { return version() >= gate; }
};

struct Availability {
    bool available = false;
    std::string reason;  // textual name of the unavailability reason
};

struct ModelCapabilities {
    bool vision = false;
    bool guidedGeneration = false;
    bool toolCalling = false;
    bool reasoning = false;
};

struct ModelVariant {
    enum class Kind { core3, coreAdvanced3, other };
    Kind kind = Kind::other;
    std::string displayName;
};

struct ModelError {
    enum class Domain { other, languageModelError, generationError };
    enum class Case { other, guardrailViolation, refusal };
    Domain domain = Domain::other;
    Case errorCase = Case::other;
    std::string description;
};

struct GenerationOptions {
    std::int64_t maximumResponseTokens = 0;  // sampling and temperature stay the model's own
};

// The text generated so far, one snapshot per call, until end of stream.
class SnapshotStream {
public:
    virtual ~SnapshotStream() = default;
    virtual std::expected<std::optional<std::string>, ModelError> next() = 0;
};

// The operating system's default on-device language model. Texts are UTF-8.
class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    virtual Availability availability() = 0;
    virtual bool supportsLocale(std::string_view identifier) = 0;
    virtual std::int64_t contextSize() = 0;
    virtual ModelCapabilities capabilities() = 0;
    virtual ModelVariant variant() = 0;

    virtual std::expected<GenerationSchema, SchemaUnsupported> generationSchema(
        DynamicGenerationSchema root) = 0;
    virtual std::expected<std::int64_t, ModelError> tokenCount(
        std::span<const std::string> instructions) = 0;
    virtual std::expected<std::int64_t, ModelError> tokenCount(const GenerationSchema& schema) = 0;

    // A session with `instructions` and no tools, asked `prompt`.
    virtual std::unique_ptr<SnapshotStream> streamResponse(const std::string& instructions,
                                                           const std::string& prompt,
                                                           const GenerationOptions& options) = 0;
    // A structured answer as JSON text, the schema included in the prompt.
    virtual std::expected<std::string, ModelError> respond(const std::string& instructions,
                                                           const std::string& prompt,
                                                           const GenerationSchema& schema,
                                                           bool includeSchemaInPrompt,
                                                           const GenerationOptions& options) = 0;
};

// ---- Run -------------------------------------------------------------------------------------

std::string promptData(const Request& request);
std::vector<std::string> countedInstructions(const Request& request);
std::string unavailableCode(const Availability& availability);
std::string completionCode(const ModelError& error, bool cancelled, const OperatingSystem& os);

// True when `content` begins with `sent`, compared by Unicode code points.
bool growsByAppending(std::string_view content, std::string_view sent);

class SystemModelHelper {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using LineWriter = std::function<void(std::string_view line)>;  // line ends with '\n'

    struct Environment {
        LanguageModel& model;
        const OperatingSystem& os;
        LineWriter write;
        Clock now = [] { return std::chrono::system_clock::now(); };
        std::stop_token cancellation = {};
    };

    // Takes the start time.
    explicit SystemModelHelper(Environment environment);

    // One run: `standardInput` is everything read, or unreadable.
    void main(const std::expected<std::string, RequestUnreadable>& standardInput);

    Metadata metadata() const;
    std::int64_t contextSize() const;
    void emit(Event event) const;

private:
    Environment env_;
    std::chrono::system_clock::time_point start_;
};

// ---- Linux -----------------------------------------------------------------------------------

// No on-device model exists here: it reports itself unavailable ("deviceNotEligible").
std::unique_ptr<LanguageModel> makeLinuxLanguageModel();
// A fixed supported version; the version string comes from os-release and the kernel.
std::unique_ptr<OperatingSystem> makeLinuxOperatingSystem();
std::string linuxVersionString(std::string_view osRelease, std::string_view kernelName,
                               std::string_view kernelRelease);

}  // namespace orvel::model_helper
