// The Linux stand-ins for the on-device model and the system version.
#include "scripted.hpp"

TEST(ModelHelperLinux, VersionStringNamesDistributionAndKernel) {
    struct Case {
        std::string osRelease;
        std::string expected;
    };
    // PRETTY_NAME wins over NAME; without it, NAME and VERSION are joined by a space. Quotes and
    // backslash escapes are undone, control bytes and the invalid byte FF are dropped, and an
    // empty file leaves the kernel part alone.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm); Linux 6.1.0"},
        {"NAME=Fedora\nVERSION='40 (Workstation)'\n", "Fedora 40 (Workstation); Linux 6.1.0"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\"; Linux 6.1.0"},
        {"PRETTY_NAME=\"bad\x01\tbytes\xFF\"\n", "badbytes; Linux 6.1.0"},
        {"", "Linux 6.1.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mh::linuxVersionString(c.osRelease, "Linux", "6.1.0"), c.expected) << c.osRelease;
    }
}

TEST(ModelHelperLinux, ModelIsUnavailableBecauseTheDeviceIsNotEligible) {
    auto model = mh::makeLinuxLanguageModel();
    EXPECT_EQ(mh::unavailableCode(model->availability()), "device_not_eligible");
    auto os = mh::makeLinuxOperatingSystem();
    // The system passes the version gate, so the model's own answer is what makes it unavailable.
    EXPECT_TRUE(os->atLeast(mh::kServingGate));
    EXPECT_FALSE(os->versionString().empty());
}
