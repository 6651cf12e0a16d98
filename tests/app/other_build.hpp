#pragma once
// What another build of the same sources leaves in a shared data root: its own throw-away signing
// key makes other bytes of the same shipped package, installed into the shipped store the way that
// build installs them. Needs SHIPPED_WORK_DIR (the drawn sources of the shipped companions).
#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <string>

#include "orvel/companion_builder/companion_builder.hpp"
#include "orvel/companion_install/companion_install.hpp"

namespace orvel_test::other_build {

namespace fs = std::filesystem;

// Installs `name` ("Dorune" or "Borvanis") as that other build made it into
// `data_root`/bundled-companions; answers an empty text, or what failed.
inline std::string install_shipped(const fs::path& data_root, const std::string& name) {
    std::array<std::uint8_t, 32> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return "no randomness";
    auto key = companion_builder::SigningKey::from_seed(seed);
    if (!key) return "no signing key";
    const fs::path package = data_root / (name + "-other-build.orvel-companion");
    fs::create_directories(data_root);
    const auto app = *semver::parse("0.6.0");
    if (!companion_builder::build_package(fs::path(SHIPPED_WORK_DIR) / name, package, app, *key))
        return "the package could not be built";
    ::companion_package::TrustStore trust;
    trust.add(std::string(companion_install::publisher_key_id), key->public_key());
    auto installer = companion_install::CompanionInstaller::create(
        data_root / std::string(companion_install::shipped_store_name), app, trust);
    if (!installer) return std::string(installer.error().code());
    auto copy = (*installer)->copy_for_install(package);
    if (!copy) return std::string(copy.error().code());
    auto installed = (*installer)->install_archive(*copy);
    std::error_code ec;
    fs::remove(*copy, ec);
    fs::remove(package, ec);
    return installed ? "" : std::string(installed.error().code());
}

}  // namespace orvel_test::other_build
