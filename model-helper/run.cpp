/*
 * Answers one request with a series of events, each encoded as a line of its own. main decodes and
 * checks the request, asks the model about availability and locale, counts tokens against the
 * context and only then generates. The first check that fails ends the run with an error event.
 * The free functions build the prompt text and turn model failures into codes, while all events go
 * through emit, which adds metadata and the time since construction.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "orvel/model_helper/model_helper.hpp"

namespace orvel::model_helper {
namespace {

std::string lowercase(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// UTF-8 continuation bytes have the form 10xxxxxx, and the mask keeps those top two bits: 0x81
// gives 0x80 and matches, the lead byte 0xCC gives 0xC0 and does not.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Token sums saturate: a count that overflows can only be too large for any context.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

}  // namespace

// Each turn becomes its role in brackets, a line break and its content, with a blank line between
// turns; the new message comes last under [user]. Without history the leading blank line is left
// out.
std::string promptData(const Request& request) {
    std::string history;
    for (const HistoryItem& item : request.input.history) {
        if (!history.empty()) history += "\n\n";
        history += "[" + item.role + "]\n" + item.content;
    }
    std::string user = "[user]\n" + request.input.message;
    if (request.input.history.empty()) return user;
    return history + "\n\n" + user;
}

// Uses the same promptData as the generating step in main, so the count covers the prompt text the
// model will get.
std::vector<std::string> countedInstructions(const Request& request) {
    return {request.instructions, promptData(request)};
}

std::string unavailableCode(const Availability& availability) {
    if (availability.available) return "available";
    const std::string reason = lowercase(availability.reason);
    // The reason is searched, not compared, so surrounding text and letter case do not matter; an
    // unknown or empty reason falls through to the last line.
    if (contains(reason, "devicenoteligible")) return "device_not_eligible";
    if (contains(reason, "appleintelligencenotenabled")) return "intelligence_disabled";
    if (contains(reason, "modelnotready")) return "model_not_ready";
    return "temporarily_unavailable";
}

// Decides in order: cancellation hides whatever error came with it, then case and domain count,
// then the wording of the description. Below kCapabilityGate a refusal in the languageModelError
// domain can only be recognised by that wording.
std::string completionCode(const ModelError& error, bool cancelled, const OperatingSystem& os) {
    using Domain = ModelError::Domain;
    using Case = ModelError::Case;
    if (cancelled) return "cancelled";
    const bool refusal =
        error.errorCase == Case::guardrailViolation || error.errorCase == Case::refusal;
    if (refusal && error.domain == Domain::languageModelError && os.atLeast(kCapabilityGate)) {
        return "safety_refused";
    }
    if (refusal && error.domain == Domain::generationError) return "safety_refused";
    const std::string description = lowercase(error.description);
    if (contains(description, "guardrail") || contains(description, "safety")) {
        return "safety_refused";
    }
    return "temporarily_unavailable";
}

bool growsByAppending(std::string_view content, std::string_view sent) {
    // Code points, not user-perceived characters: a combining mark or an emoji modifier that
    // joins the last character sent is still a valid piece of its own. For UTF-8 that is a
    // byte prefix whose end falls on a code-point boundary.
    if (!content.starts_with(sent)) return false;
    // The size test comes first because content[sent.size()] lies past the end when nothing was
    // added. With the one-byte e sent, e followed by 0xCC 0x81 passes, as 0xCC starts a code
    // point; had sent ended in 0xC3 and content gone on with 0xA9, the cut would split a
    // character.
    return content.size() == sent.size() || !isContinuationByte(content[sent.size()]);
}

// start_ reads the clock through env_, so env_ has to be declared before it: members are
// initialised in declaration order, and the parameter is already moved from.
SystemModelHelper::SystemModelHelper(Environment environment)
    : env_(std::move(environment)), start_(env_.now()) {}

std::int64_t SystemModelHelper::contextSize() const {
    if (!env_.os.atLeast(kServingGate)) return kFallbackContextSize;
    return env_.model.contextSize();
}

// Runs again for every event, so the model's variant and capabilities are queried each time, and
// only from kCapabilityGate on.
Metadata SystemModelHelper::metadata() const {
    Metadata m;
    m.osBuild = env_.os.versionString();
    const bool capabilityGate = env_.os.atLeast(kCapabilityGate);
    ModelCapabilities caps;
    if (capabilityGate) {
        const ModelVariant variant = env_.model.variant();
        switch (variant.kind) {
            case ModelVariant::Kind::core3:
                m.variant = "core3";
                break;
            case ModelVariant::Kind::coreAdvanced3:
                m.variant = "core_advanced3";
                break;
            case ModelVariant::Kind::other:
                m.variant = "unknown";
                break;
        }
        m.variantDisplayName = variant.displayName;
        caps = env_.model.capabilities();
        auto& list = m.capabilities.emplace();
        if (caps.vision) list.emplace_back("vision");
        if (caps.guidedGeneration) list.emplace_back("guided_generation");
        if (caps.toolCalling) list.emplace_back("tool_calling");
        if (caps.reasoning) list.emplace_back("reasoning");
    }
    // Below the capability gate the serving gate alone suffices, and caps, which then holds only
    // its defaults, is not consulted. main applies the same guidedGeneration test before it
    // translates a schema.
    if (env_.os.atLeast(kServingGate) && (!capabilityGate || caps.guidedGeneration)) {
        m.helperFeatures = std::vector<std::string>{"json_schema"};
    }
    return m;
}

void SystemModelHelper::emit(Event event) const {
    event.metadata = metadata();
    const double seconds = std::chrono::duration<double>(env_.now() - start_).count();
    const double ms = std::trunc(seconds * 1000.0);
    // Written as a negation because comparisons with NaN are false: ms <= 0 would let NaN reach
    // the cast below, which is undefined for it. Truncation has already turned 0.0004 s into 0 and
    // 1.9996 s into 1999.
    if (!(ms > 0)) {
        event.elapsedMS = 0;  // negative (clock set back) or not a number
    } else if (ms >= 9.2e18) {
        event.elapsedMS = std::numeric_limits<std::int64_t>::max();
    } else {
        event.elapsedMS = static_cast<std::int64_t>(ms);
    }
    auto line = encodeEvent(event);
    if (!line) return;  // an event that cannot be serialised is dropped; the run goes on
    line->push_back('\n');
    env_.write(*line);
}

// Every path ends with an event of type error or done; delta events come before it only while
// generating. The order of the steps decides which error a request with several problems gets.
void SystemModelHelper::main(const std::expected<std::string, RequestUnreadable>& standardInput) {
    // Error kinds of the run (A to F) and the answers.
    auto protocolError = [this] {
        Event e;
        e.type = "error";
        e.status = "bridge_unavailable";
        e.code = "bridge_protocol_error";
        emit(std::move(e));
    };
    auto decoded = standardInput ? decodeRequest(*standardInput)
                                 : std::expected<Request, RequestUnreadable>(std::unexpect,
                                                                             RequestUnreadable{});
    if (!decoded || decoded->version != kProtocolVersion) return protocolError();
    const Request& request = *decoded;

    auto requestError = [&](std::string code) {
        Event e;
        e.type = "error";
        e.status = "bridge_unavailable";
        e.code = std::move(code);
        e.requestID = request.requestID;
        emit(std::move(e));
    };
    // Every event past the request checks carries the context size.
    auto checked = [&](std::string type, std::string status, std::optional<std::string> code,
                       std::optional<Usage> usage = std::nullopt,
                       std::optional<std::string> text = std::nullopt) {
        Event e;
        e.type = std::move(type);
        e.status = std::move(status);
        e.text = std::move(text);
        e.code = std::move(code);
        e.usage = std::move(usage);
        e.requestID = request.requestID;
        e.contextSize = contextSize();
        emit(std::move(e));
    };
    auto inputOnly = [](std::int64_t P) {
        Usage u;
        u.inputTokens = P;
        u.totalTokens = P;
        return u;
    };
    auto reasonError = [&](const std::string& reason) { checked("error", reason, reason); };
    auto schemaError = [&] { checked("error", "bridge_unavailable", "apple_schema_unsupported"); };
    // The stop request is read only once a model call has failed, so a failure after it is
    // reported as cancelled, whatever the model said.
    auto completionError = [&](const ModelError& error) {
        checked("error", "temporarily_unavailable",
                completionCode(error, env_.cancellation.stop_requested(), env_.os));
    };

    // Request checks.
    const std::string& op = request.operation;
    // These checks apply to status and count too: even a status request needs a valid
    // maxOutputTokens.
    if (op != "status" && op != "count" && op != "generate") {
        return requestError("bridge_protocol_error");
    }
    if (request.schemaName && !request.responseSchema) {
        return requestError("apple_schema_unsupported");
    }
    // Together with the test above, name and schema come both or not at all, and the two names
    // must be equal.
    if (request.responseSchema &&
        (!request.schemaName || *request.schemaName != request.responseSchema->name)) {
        return requestError("bridge_protocol_error");
    }
    if (!request.maxOutputTokens || *request.maxOutputTokens < kMinOutputTokens ||
        *request.maxOutputTokens > kMaxOutputTokens) {
        return requestError("apple_output_limit_invalid");
    }
    const std::int64_t maxOutputTokens = *request.maxOutputTokens;

    // Model, locale and operating system.
    const Availability availability = env_.model.availability();
    // Availability is asked before the system version, so an unavailable model on an old system
    // reports the model's reason, not os_unsupported.
    if (!availability.available) return reasonError(unavailableCode(availability));
    if (!env_.model.supportsLocale(request.locale)) return reasonError("locale_unsupported");
    if (!env_.os.atLeast(kServingGate)) return reasonError("os_unsupported");

    if (op == "status") return checked("done", "available", std::nullopt, Usage{});

    // The schema is only translated where it is used.
    std::optional<GenerationSchema> schema;
    if (request.responseSchema) {
        if (env_.os.atLeast(kCapabilityGate) && !env_.model.capabilities().guidedGeneration) {
            return schemaError();
        }
        const ResponseSchema& rs = *request.responseSchema;
        auto root = dynamicSchema(rs.root, rs.name, 0);
        if (!root) return schemaError();
        auto built = env_.model.generationSchema(std::move(*root));
        if (!built) return schemaError();
        schema = std::move(*built);
    }

    const auto instructions = countedInstructions(request);
    auto promptTokens = env_.model.tokenCount(instructions);
    if (!promptTokens) return completionError(promptTokens.error());
    std::int64_t P = *promptTokens;
    if (schema) {
        auto schemaTokens = env_.model.tokenCount(*schema);
        if (!schemaTokens) return completionError(schemaTokens.error());
        P = saturatingAdd(P, *schemaTokens);
    }

    // An input of 3000 tokens with a limit of 500 needs a context of at least 3500 plus
    // kContextReserve; an exact fit passes. Count requests go through this test as well.
    const std::int64_t budget = saturatingAdd(saturatingAdd(P, maxOutputTokens), kContextReserve);
    if (budget > contextSize()) {
        return checked("error", "temporarily_unavailable", "apple_context_too_large", inputOnly(P));
    }

    if (op == "count") {
        return checked("done", "available", std::nullopt, inputOnly(P));
    }

    // Generate.
    const GenerationOptions options{.maximumResponseTokens = maxOutputTokens};
    const std::string prompt = promptData(request);
    std::string output;
    if (!schema) {
        // Each snapshot repeats the whole text so far. sent holds what has gone out, and only the
        // rest becomes a delta: after Hel, the snapshot Hello sends lo.
        std::string sent;
        auto stream = env_.model.streamResponse(request.instructions, prompt, options);
        for (;;) {
            auto snapshot = stream->next();
            // Two layers: a missing outer value is a failure, an empty inner one the normal end of
            // the stream.
            if (!snapshot) return completionError(snapshot.error());
            if (!*snapshot) break;
            std::string& content = **snapshot;
            if (!growsByAppending(content, sent)) {
                return checked("error", "bridge_unavailable", "bridge_protocol_error");
            }
            if (content.size() > sent.size()) {
                checked("delta", "available", std::nullopt, std::nullopt,
                        content.substr(sent.size()));
            }
            // Has to follow the delta, since it overwrites sent and moves content away.
            sent = std::move(content);
        }
        output = std::move(sent);
    } else {
        auto answer = env_.model.respond(request.instructions, prompt, *schema, true, options);
        if (!answer) return completionError(answer.error());
        output = std::move(*answer);
        // A schema answer arrives whole and goes out as a single delta, even when it is empty.
        checked("delta", "available", std::nullopt, std::nullopt, output);
    }

    Usage usage;
    usage.inputTokens = P;
    if (output.empty()) {
        usage.outputTokens = 0;
        usage.totalTokens = P;
    } else {
        const std::vector<std::string> outputBlock{output};
        // A failed output count only leaves the output and total out.
        if (auto O = env_.model.tokenCount(outputBlock)) {
            usage.outputTokens = *O;
            usage.totalTokens = saturatingAdd(P, *O);
        }
    }
    checked("done", "available", std::nullopt, usage);
}

}  // namespace orvel::model_helper
