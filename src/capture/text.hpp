#pragma once
// Small text and path helpers of the module.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::capture::text {

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Decodes one UTF-8 scalar value at `at`; false (and `at` unchanged) when the bytes are not one.
bool decode_utf8(std::string_view bytes, std::size_t& at, char32_t& out);
bool valid_utf8(std::string_view bytes);
std::size_t scalar_count(std::string_view utf8);
// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim(std::string_view utf8);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// At most the last `max_bytes` of valid UTF-8, beginning on a character boundary.
std::string_view utf8_tail(std::string_view utf8, std::size_t max_bytes);
// Program output made fit to show and store: carriage returns (alone or before a line feed) as
// line feeds, runs of empty lines as one; terminal sequences and other control characters but
// tab left out.
std::string tidy_lines(std::string_view utf8);

// A path's components as written, without empty and "." components: "/a/./b/" is {"/", "a", "b"}.
std::vector<std::string> components(const std::filesystem::path& path);
// A file or directory name: not the root, "." or "..".
bool is_normal(const std::string& component);

}  // namespace orvel::capture::text
