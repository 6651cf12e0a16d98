// The trust store built into the program: the publisher key that signed the shipped packages.
#include <cstdio>
#include <cstdlib>

#include "orvel/companion_install/companion_install.hpp"
// Written at build time from the signing key alone, before the shipped packages are drawn and
// signed, so that what only verifies need not wait for them.
#include "shipped_key.hpp"

namespace companion_install {

namespace {

TrustStore built_in_trust_store() {
    companion_package::Ed25519PublicKey key{};
    for (std::size_t word = 0; word < 4; ++word)
        for (std::size_t byte = 0; byte < 8; ++byte)
            key[word * 8 + byte] =
                static_cast<std::uint8_t>(generated::publisher_key_words[word] >> (56 - 8 * byte));
    TrustStore store;
    if (!store.add(std::string(publisher_key_id), key)) {
        // The build wrote a key that does not decode; nothing could be verified with it.
        std::fputs("[companion-install] the built-in publisher key is invalid\n", stderr);
        std::abort();
    }
    return store;
}

}  // namespace

TrustStore native_trust_store() {
    return built_in_trust_store();
}

TrustStore release_trust_store() {
    return built_in_trust_store();
}

}  // namespace companion_install
