// The journal reader takes whatever lies in "restore.json": it must never crash, and whatever it
// accepts must write back to exactly the same journal.
//
// The seal (SHA-256 of the record) would turn away almost every mutated record before it could be
// accepted, so most mutations are sealed again afterwards: the record's checks, not the seal,
// decide what the reader takes.
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "orvel/backup/restore_control.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 == 0) return size;  // some stay unsealed, so the seal's own check is fuzzed too
    auto envelope = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object() || !envelope.contains("record"))
        return size;
    const std::string record = envelope["record"].dump();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(record.data()), record.size(), digest);
    envelope["sha256"] = nlohmann::ordered_json::array();
    for (const unsigned char byte : digest) envelope["sha256"].push_back(byte);
    const std::string sealed = envelope.dump();
    if (sealed.size() > max_size) return size;
    std::memcpy(data, sealed.data(), sealed.size());
    return sealed.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto journal = orvel::backup::decode_envelope(text);
    if (!journal) return 0;
    auto again = orvel::backup::encode_envelope(*journal);
    if (!again) std::abort();
    auto reread = orvel::backup::decode_envelope(*again);
    if (!reread || *reread != *journal) std::abort();
    return 0;
}
