#pragma once
// The memory-import file reader and the main window's picker commands.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "orvel/command_dispatcher/command_dispatcher.hpp"

namespace orvel::memory_import {

inline constexpr std::size_t kMaxBytes = 262144;  // byte-order mark included

// The file handed to the front end: its name with extension and its whole text, BOM removed.
struct MemoryImportFile {
    std::string name;
    std::string text;
    nlohmann::ordered_json to_json() const { return {{"name", name}, {"text", text}}; }
};

// Error codes.
inline constexpr const char* kForbidden = "memory_import_forbidden";
inline constexpr const char* kUnsupportedType = "memory_import_unsupported_type";
inline constexpr const char* kReadFailed = "memory_import_read_failed";
inline constexpr const char* kTooLarge = "memory_import_too_large";
inline constexpr const char* kInvalidUtf8 = "memory_import_invalid_utf8";

// Reads a .md or .txt file (extension checked before anything is opened; only a regular file, by
// the metadata of the opened descriptor; at most kMaxBytes; strict UTF-8). Errors are the codes.
std::expected<MemoryImportFile, std::string> read_file(const std::filesystem::path& path);

// True for well-formed UTF-8 without overlong forms, surrogates or values above U+10FFFF.
bool valid_utf8(std::string_view bytes);

}  // namespace orvel::memory_import

namespace orvel {
// orvel_pick_vault and orvel_pick_memory_import.
void wire_picker_commands(command_dispatcher::Operations& operations);
}  // namespace orvel
