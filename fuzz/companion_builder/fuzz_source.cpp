// Feeds outside data through the builder's readers: the source descriptor and the image
// normaliser. The first byte picks the reader, the rest is the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvel/companion_builder/companion_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            (void)companion_builder::parse_descriptor(input);
            break;
        case 1:
            (void)companion_builder::normalize_image("themes/a/background/background.jpg", input);
            break;
        case 2:
            (void)companion_builder::normalize_image("companion/presentation/card.webp", input);
            break;
        default:
            (void)companion_builder::normalize_image("themes/a/chat/amused.webp", input);
            break;
    }
    return 0;
}
