#pragma once
// Buffers for secrets (passphrases, tokens, keys): wiped when released or resized, never copied
// implicitly, and with no stream operator so they cannot end up in a log by accident.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvel {

void secure_wipe(void* data, std::size_t size);

class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size);
    explicit SecretBuffer(std::span<const std::uint8_t> bytes);
    static SecretBuffer from_text(std::string_view text);
    ~SecretBuffer();

    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<const std::uint8_t> view() const { return bytes_; }
    std::span<std::uint8_t> mutable_view() { return bytes_; }
    std::string_view text() const;
    void clear();

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace orvel
