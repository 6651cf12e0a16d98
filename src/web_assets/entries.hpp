/*
 * Declares the table of embedded files, whose order by path the binary search needs.
 */
#pragma once
#include <cstddef>

namespace orvel::web_assets::detail {

struct RawEntry {
    const char* path;
    const unsigned char* begin;
    const unsigned char* end;
};
extern const RawEntry kEntries[];  // sorted by path
extern const std::size_t kEntryCount;

}  // namespace orvel::web_assets::detail
