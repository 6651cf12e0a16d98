#pragma once
// The one JSON reader for outside data: refuses duplicate keys, a byte-order mark, anything after
// the top-level value and nesting deeper than a bound; integers and floats stay distinct.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvel::json {

enum class StrictJsonErrorKind { Syntax, DuplicateKey, ByteOrderMark, TooDeep, TrailingData };

struct StrictJsonError {
    StrictJsonErrorKind kind;
    std::string detail;  // parser message or offending key; never the document itself
};

struct StrictJsonOptions {
    std::size_t max_depth = 64;
};

std::expected<nlohmann::json, StrictJsonError> parse_strict(std::string_view text,
                                                            StrictJsonOptions options = {});
std::expected<nlohmann::ordered_json, StrictJsonError> parse_strict_ordered(
    std::string_view text, StrictJsonOptions options = {});

}  // namespace orvel::json
