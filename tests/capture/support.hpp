/*
 * Builds the folders and the application that the capture tests run in. A World owns one Scratch
 * folder and derives its paths from it, so the whole tree goes when the World does. Tests place
 * session directories with record() and store(), let the code under test work on them and read the
 * outcome back with stored(). With a running CaptureRuntime, settled() polls snapshots until the
 * background work ends and entry() picks one session out of such a snapshot. The checks in these
 * helpers are EXPECTs, so a failure is recorded and the test carries on with a fallback value.
 */
#pragma once
// Scratch folders, session directories in any stored state, and a runtime on the headless shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvel/capture/capture.hpp"
#include "orvel/platform/sys.hpp"
#include "orvel/shell/headless.hpp"

namespace capture_test {

namespace fs = std::filesystem;
namespace capture = orvel::capture;
using capture::PersistedSession;
using capture::PersistedSessionState;

class Scratch {
public:
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvel-capture-XXXXXX";
        // mkdtemp replaces the X's inside the buffer, so pattern holds the real folder name from
        // here on.
        char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        // Links are resolved once here, so that these paths compare equal to ones resolved later
        // even where the temp folder is itself a link.
        path_ = fs::canonical(pattern);
    }
    ~Scratch() {
        // With an error code remove_all reports failure instead of throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would delete the same folder while the other object still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// lstat describes a link itself, not its target; the mask drops the file type and keeps the
// permission bits.
inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A data folder with its session root, a vault with an inbox and a model file.
struct World {
    // Declared first because the paths below are computed from it, and destroyed last for the same
    // reason.
    Scratch scratch;
    fs::path data = scratch.path() / "data";
    fs::path root = capture::session_root_in(data);
    fs::path vault = scratch.path() / "vault";
    fs::path inbox = vault / "Inbox";
    fs::path model = scratch.path() / "models" / "ggml-large-v3-turbo.bin";

    World() {
        fs::create_directories(root);
        fs::create_directories(inbox);
        fs::create_directories(model.parent_path());
        write_file(model, "model");
    }

    capture::SessionConfig config(std::uint64_t started_at) const {
        return capture::SessionConfig{model, inbox, vault, false, "Orvel", started_at};
    }

    PersistedSession record(const std::string& id, PersistedSessionState state,
                            std::uint64_t started_at) const {
        PersistedSession session;
        session.session_id = id;
        session.state = state;
        session.config = config(started_at);
        session.transcript_path = inbox / (id + ".md");
        return session;
    }

    // A session directory with its record and, unless told otherwise, both tracks.
    fs::path store(const PersistedSession& session, bool tracks = true) const {
        const fs::path dir = root / session.session_id;
        fs::create_directories(dir);
        auto json = capture::serialise_session(session);
        EXPECT_TRUE(json.has_value());
        write_file(dir / "session.json", json.value_or(""));
        if (tracks) {
            // Sixteen zero bytes are four silent 32-bit float samples.
            write_file(dir / "system.f32le", std::string(16, '\0'));
            write_file(dir / "microphone.f32le", std::string(16, '\0'));
        }
        return dir;
    }

    PersistedSession stored(const std::string& id) const {
        auto loaded = capture::load_session_in_root(root, id);
        EXPECT_TRUE(loaded.has_value()) << id << ": " << (loaded ? "" : loaded.error().message);
        return loaded.value_or(PersistedSession{});
    }
};

// A headless application whose only window is "main".
inline std::unique_ptr<orvel::shell::headless::Harness> harness() {
    orvel::shell::Builder builder;
    orvel::shell::Config config;
    config.windows.push_back(orvel::shell::WindowConfig{.label = "main"});
    auto started = orvel::shell::headless::Harness::start(std::move(builder), std::move(config));
    EXPECT_TRUE(started.has_value());
    return started ? std::move(*started) : nullptr;
}

inline std::vector<orvel::shell::Json> status_events(const orvel::shell::headless::Harness& h) {
    std::vector<orvel::shell::Json> out;
    for (const auto& event : h.emitted()) {
        if (event.name == capture::kUlkoStatusEvent) out.push_back(event.payload);
    }
    return out;
}

// Waits until no run is working (task not transcribing and no entry being transcribed). A
// transcription under the sanitizers on a loaded machine has taken more than ten seconds.
inline capture::UlkoSnapshot settled(const capture::CaptureRuntime& runtime) {
    // Past the deadline the snapshot is returned although still busy, so the caller's own check on
    // the phase fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto snapshot = runtime.snapshot_record();
        bool busy = snapshot.task.phase == capture::TaskPhase::transcribing;
        for (const auto& entry : snapshot.recovery_sessions)
            busy = busy || entry.phase == capture::TaskPhase::transcribing;
        if (!busy || std::chrono::steady_clock::now() > deadline) return snapshot;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The result points into the snapshot. With a temporary snapshot it may be used only within the
// same expression.
inline const capture::RecoverySessionStatus* entry(const capture::UlkoSnapshot& snapshot,
                                                   std::string_view id) {
    for (const auto& item : snapshot.recovery_sessions) {
        if (item.session_id == id) return &item;
    }
    return nullptr;
}

}  // namespace capture_test
