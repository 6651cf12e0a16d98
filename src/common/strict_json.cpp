/*
 * Parses JSON text through the library's SAX events and assembles the document by hand, for both
 * the sorted and the ordered JSON type. Each event either places a value in the innermost open
 * container or records an error and returns false, which stops the parser. The byte-order mark is
 * checked before parsing starts, and parse_with turns the recorded error into the result.
 */
#include "orvel/common/strict_json.hpp"

#include <vector>

namespace orvel::json {
namespace {

// Builds the document itself so that duplicate keys can be refused while parsing; the DOM
// parser of the library would silently keep the last one.
template <typename Json>
class StrictBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return fail(StrictJsonErrorKind::Syntax, "binary value"); }

    // The container goes in first, while keys_ still ends with the parent's key; only then does
    // the new object get its own key slot.
    bool start_object(std::size_t) {
        if (!push(Json::object())) return false;
        keys_.emplace_back();
        return true;
    }
    // Remembers the key until its value arrives. The member does not exist yet, so contains()
    // finds only keys whose values were already placed.
    bool key(string_t& k) {
        Json& obj = *stack_.back();
        if (obj.contains(k)) return fail(StrictJsonErrorKind::DuplicateKey, k);
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() {
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return push(Json::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    // An error that is already recorded is kept, so the first cause is the one reported.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_) error_ = StrictJsonError{StrictJsonErrorKind::Syntax, ex.what()};
        return false;
    }

    Json result;
    std::optional<StrictJsonError> error_;

private:
    bool fail(StrictJsonErrorKind kind, std::string detail) {
        error_ = StrictJsonError{kind, std::move(detail)};
        return false;
    }
    // Stores a value and returns its address, which push() keeps for open containers. Those
    // addresses stay valid because a parent gains no new element while a child is open: its
    // storage can move only after the child has left stack_.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            result = std::move(v);
            return &result;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto& slot = parent[keys_.back()];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool push(Json&& container) {
        // Counts the containers already open, so with max_depth_ 2 the text [[1]] passes and the
        // third bracket of [[[1]]] fails. Scalars never count.
        if (stack_.size() >= max_depth_)
            return fail(StrictJsonErrorKind::TooDeep, "nesting too deep");
        stack_.push_back(place(std::move(container)));
        return true;
    }

    std::size_t max_depth_;
    std::vector<Json*> stack_;
    // One entry per open object and none for arrays: inside {"a":[{"b":1}]} stack_ holds three
    // containers while keys_ holds "a" and "b".
    std::vector<string_t> keys_;
};

template <typename Json>
std::expected<Json, StrictJsonError> parse_with(std::string_view text, StrictJsonOptions options) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::unexpected(
            StrictJsonError{StrictJsonErrorKind::ByteOrderMark, "byte-order mark"});
    }
    StrictBuilder<Json> builder(options.max_depth);
    // strict=true refuses anything after the top-level value; comments are not JSON.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    if (!ok || builder.error_) {
        if (builder.error_) {
            auto err = *builder.error_;
            // The library reports leftover text as an ordinary syntax error, so only its message
            // tells the two apart. For {} {} it names the end of input as the expected token, and
            // the kind becomes TrailingData.
            if (err.kind == StrictJsonErrorKind::Syntax &&
                err.detail.find("expected end of input") != std::string::npos) {
                err.kind = StrictJsonErrorKind::TrailingData;
            }
            return std::unexpected(err);
        }
        return std::unexpected(StrictJsonError{StrictJsonErrorKind::Syntax, "invalid JSON"});
    }
    return std::move(builder.result);
}

}  // namespace

std::expected<nlohmann::json, StrictJsonError> parse_strict(std::string_view text,
                                                            StrictJsonOptions options) {
    return parse_with<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, StrictJsonError> parse_strict_ordered(
    std::string_view text, StrictJsonOptions options) {
    return parse_with<nlohmann::ordered_json>(text, options);
}

}  // namespace orvel::json
