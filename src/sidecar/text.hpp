#pragma once
// Small text helpers of the supervisor.
#include <string>
#include <string_view>

namespace orvel::sidecar_text {

// Leading and trailing white space removed.
std::string_view trim(std::string_view text);
// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);
// The line as it may be logged: a service-token line keeps its name, never its value.
std::string redact_token_line(std::string_view line);

inline constexpr std::string_view kTokenPrefix = "QEL_SIDECAR_TOKEN=";

}  // namespace orvel::sidecar_text
