/*
 * Implements the helper's model and system interfaces with plain fields: a test fills in the
 * answers beforehand and reads the recorded calls afterwards. runOn turns a JSON request into text
 * for runInput, which runs the helper, gathers its output and splits it into events. With the
 * defaults a base request passes the checks and fits the context, so a test changes just what it
 * is about.
 */
#pragma once
// A scripted model and operating system, and a way to run the helper on them and read its lines.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "orvel/model_helper/model_helper.hpp"

namespace mh = orvel::model_helper;

struct ScriptedOs final : mh::OperatingSystem {
    mh::OsVersion v{27, 0, 0};
    mh::OsVersion version() const override { return v; }
    std::string versionString() const override { return "Version 27.0 (Build 27A1)"; }
};

struct ScriptedStream final : mh::SnapshotStream {
    // The outer layer tells a failure from success; inside a success, an empty optional marks the
    // end of the stream.
    std::deque<std::expected<std::optional<std::string>, mh::ModelError>> items;
    std::expected<std::optional<std::string>, mh::ModelError> next() override {
        if (items.empty()) return std::nullopt;
        // Moved out first, because pop_front destroys the element.
        auto item = std::move(items.front());
        items.pop_front();
        return item;
    }
};

struct ScriptedModel final : mh::LanguageModel {
    mh::Availability avail{true, ""};
    // Compared as exact strings. The locale tests rely on fr_FR not being listed.
    std::vector<std::string> locales{"de_DE", "en_US"};
    std::int64_t context = 4096;
    // Schemas on 27 need this capability.
    mh::ModelCapabilities caps{.guidedGeneration = true};
    mh::ModelVariant var{.kind = mh::ModelVariant::Kind::core3, .displayName = "Core 3"};
    bool refuseSchema = false;

    // Token counts: the prompt side (two texts), the output (one text), the schema.
    std::expected<std::int64_t, mh::ModelError> promptTokens = 100;
    std::expected<std::int64_t, mh::ModelError> outputTokens = 7;
    std::expected<std::int64_t, mh::ModelError> schemaTokens = 30;

    // Each text is the whole answer so far, not an addition. An error in the list makes the stream
    // fail at that point.
    std::vector<std::expected<std::optional<std::string>, mh::ModelError>> snapshots;
    std::expected<std::string, mh::ModelError> structured = std::string(R"({"a":1})");
    // Not owned; it must stay valid while the run generates. Null means the run is not cancelled
    // from here.
    std::stop_source* cancelOnGenerate = nullptr;

    // What the run asked for.
    std::vector<std::vector<std::string>> countedTexts;
    std::optional<mh::GenerationSchema> builtSchema;
    std::string sessionInstructions, prompt;
    // Stays -1 until a session opens, a value no accepted request can have, as limits start at 1.
    std::int64_t maximumResponseTokens = -1;
    bool includeSchemaInPrompt = false;
    bool generated = false;

    mh::Availability availability() override { return avail; }
    bool supportsLocale(std::string_view id) override {
        return std::ranges::find(locales, id) != locales.end();
    }
    std::int64_t contextSize() override { return context; }
    mh::ModelCapabilities capabilities() override { return caps; }
    mh::ModelVariant variant() override { return var; }

    std::expected<mh::GenerationSchema, mh::SchemaUnsupported> generationSchema(
        mh::DynamicGenerationSchema root) override {
        if (refuseSchema) return std::unexpected(mh::SchemaUnsupported{});
        // The translated tree is kept for the test, and the helper gets an empty schema back. That
        // is enough, since the methods here that take a schema do not look at it.
        builtSchema = mh::GenerationSchema{std::move(root)};
        return mh::GenerationSchema{};
    }
    std::expected<std::int64_t, mh::ModelError> tokenCount(
        std::span<const std::string> texts) override {
        // Copied because the span does not own its texts. Recorded even if the scripted count is a
        // failure.
        countedTexts.emplace_back(texts.begin(), texts.end());
        // The number of texts tells the calls apart: instructions plus prompt are two, the
        // finished output is one.
        return texts.size() == 2 ? promptTokens : outputTokens;
    }
    std::expected<std::int64_t, mh::ModelError> tokenCount(const mh::GenerationSchema&) override {
        return schemaTokens;
    }
    std::unique_ptr<mh::SnapshotStream> streamResponse(
        const std::string& instructions, const std::string& p,
        const mh::GenerationOptions& options) override {
        record(instructions, p, options);
        auto stream = std::make_unique<ScriptedStream>();
        // Copies, so the script in the model stays intact.
        for (auto& s : snapshots) stream->items.push_back(s);
        return stream;
    }
    std::expected<std::string, mh::ModelError> respond(
        const std::string& instructions, const std::string& p, const mh::GenerationSchema&,
        bool include, const mh::GenerationOptions& options) override {
        record(instructions, p, options);
        includeSchemaInPrompt = include;
        return structured;
    }

private:
    void record(const std::string& instructions, const std::string& p,
                const mh::GenerationOptions& options) {
        generated = true;
        sessionInstructions = instructions;
        prompt = p;
        maximumResponseTokens = options.maximumResponseTokens;
        // Comes as the session opens, before the stream is read or the structured answer returned,
        // so the run finds the stop request when it handles the outcome.
        if (cancelOnGenerate != nullptr) cancelOnGenerate->request_stop();
    }
};

// A request every check accepts; tests change what they need.
inline nlohmann::json baseRequest(std::string operation = "generate") {
    return {
        {"version", 1},
        {"operation", std::move(operation)},
        {"locale", "de_DE"},
        {"instructions", "Be brief."},
        {"input", {{"message", "Hallo"}, {"history", nlohmann::json::array()}}},
        {"request_id", "req-1"},
        {"max_output_tokens", 512},
    };
}

// One required integer property, enough to pass translation. The extra braces around the property
// make the list an array holding one object.
inline nlohmann::json simpleSchema() {
    return {{"name", "Answer"},
            {"root",
             {{"type", "object"},
              {"properties",
               {{{"name", "a"}, {"optional", false}, {"schema", {{"type", "integer"}}}}}}}}};
}

// Holds the output as written and the same output parsed line by line.
struct Run {
    std::vector<nlohmann::json> events;
    std::string raw;
};

// Takes an expected so that a test can also pass input that could not be read.
inline Run runInput(const std::expected<std::string, mh::RequestUnreadable>& input,
                    ScriptedModel& model, const ScriptedOs& os, std::stop_token cancel = {}) {
    Run run;
    mh::SystemModelHelper helper({.model = model,
                                  .os = os,
                                  .write = [&](std::string_view line) { run.raw += line; },
                                  .cancellation = cancel});
    helper.main(input);
    // A view into run.raw, which no longer changes once main has returned.
    std::string_view rest = run.raw;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        EXPECT_NE(end, std::string_view::npos) << "every event ends with a line feed";
        // Text without a closing line feed has failed the check above; leaving the loop here keeps
        // it from running on with no end position.
        if (end == std::string_view::npos) break;
        run.events.push_back(nlohmann::json::parse(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    return run;
}

// dump() throws on invalid UTF-8, so broken input has to go through runInput as text.
inline Run runOn(const nlohmann::json& request, ScriptedModel& model, const ScriptedOs& os,
                 std::stop_token cancel = {}) {
    return runInput(request.dump(), model, os, cancel);
}
