/*
 * Launches the service process, reads its handshake and can end it again. spawn_sidecar raises the
 * generation and queues sidecar_generation_task, which builds the environment, spawns the child
 * and installs it in the shared state. OutputReader collects port and token from the child's
 * output and, at the ready line, starts the health waiter. The generation number ties these steps
 * together: work that finds the counter moved gives up. Where locks nest, lifecycle comes first,
 * then child_lock, then the locks of the handle and the records.
 */
#include <array>
#include <charconv>
#include <condition_variable>
#include <unordered_map>

#include "orvel/common/hex.hpp"
#include "orvel/common/random.hpp"
#include "orvel/common/secret.hpp"
#include "orvel/sidecar/sidecar.hpp"
#include "text.hpp"

namespace orvel {
namespace {

using sidecar_text::decode_lossy;
using sidecar_text::redact_token_line;
using sidecar_text::trim;

constexpr std::string_view kPortPrefix = "QEL_SIDECAR_PORT=";
constexpr std::string_view kReadyLine = "QEL_SIDECAR_READY";
// These names are dropped from the inherited environment, so a parent's values never reach the
// child. The control token and the generation are set afresh in sidecar_child_environment.
constexpr std::array<std::string_view, 5> kWithheldNames = {
    "QEL_SIDECAR_TOKEN", "QEL_LOCAL_API_TOKEN", "QEL_BOOTSTRAP_TOKEN", "QEL_SIDECAR_GENERATION",
    "QEL_BACKUP_CONTROL_TOKEN"};
constexpr std::string_view kCutoverList =
    "learning.daily,memory.lifecycle.extract,memory.lifecycle.dream,memory.lifecycle.decay,"
    "quarridel.daily,tolvenna.daily,presence.behavior.followup,presence.behavior.nachgedacht,"
    "presence.behavior.milestone,presence.behavior.writes,reaction_learning.weekly";

// A decimal u16 with an optional leading "+"; 0 for anything else.
std::uint16_t parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be consumed: "+8123" gives 8123, "80a" stops early and gives 0, and
    // "65536" does not fit and gives 0.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return port;
}

std::string_view entry_name(std::string_view entry) {
    // Without a "=" find returns npos and the entire entry is the name.
    return entry.substr(0, entry.find('='));
}

// Reads the standard output and error of one generation's child and applies the handshake.
// Events wait until the start task has installed the child (or given it up), so that the
// termination can never be recorded for a child the state does not know.
class OutputReader {
public:
    OutputReader(SidecarApp app, std::uint64_t generation)
        : app_(std::move(app)), generation_(generation) {}

    ~OutputReader() { secure_wipe(token_.data(), token_.size()); }

    void installed(std::uint32_t pid) { open_gate(Gate::Installed, pid); }
    void abandoned() { open_gate(Gate::Abandoned, 0); }

    // port_, token_ and ready_ have no lock of their own, so events must be delivered one at a
    // time. The call blocks until the gate opens, and events of an abandoned child are dropped.
    void on_event(process::Event event) {
        if (wait_gate() == Gate::Abandoned) return;
        if (auto* line = std::get_if<process::Line>(&event)) {
            auto text = decode_lossy(line->bytes);
            if (line->stream == process::Stream::Stderr) {
                pass_through(text);
            } else {
                on_stdout(text);
            }
            // Any line may carry the token, so both the raw bytes and the decoded copy are wiped
            // after use.
            secure_wipe(line->bytes.data(), line->bytes.size());
            secure_wipe(text.data(), text.size());
        } else if (std::holds_alternative<process::Terminated>(event)) {
            SidecarState& state = app_->sidecar_state();
            {
                // The exit is recorded before the failure is reported, since spawn_sidecar refuses
                // a new start until last_exit equals last_spawned.
                std::lock_guard lock(state.last_exit_lock);
                state.last_exit = ChildRecord{generation_, pid_};
            }
            end_of_output();
        }
        // A read error of one stream is ignored: the other stream and the end still arrive.
    }

private:
    enum class Gate { Closed, Installed, Abandoned };

    void open_gate(Gate gate, std::uint32_t pid) {
        std::lock_guard lock(gate_mutex_);
        gate_ = gate;
        // The pid is set under the same mutex that opens the gate, so a reader that has passed
        // wait_gate sees the right value without locking again.
        pid_ = pid;
        gate_open_.notify_all();
    }

    Gate wait_gate() {
        std::unique_lock lock(gate_mutex_);
        // The predicate covers both a gate that was opened before the wait began and a spurious
        // wake-up.
        gate_open_.wait(lock, [&] { return gate_ != Gate::Closed; });
        return gate_;
    }

    void pass_through(std::string_view line) {
        // A service token never reaches the log, whenever the line comes.
        app_->log_line("[sidecar] " + redact_token_line(line));
    }

    void on_stdout(std::string_view line) {
        // After the handshake nothing is parsed any more, so a later port or token line cannot
        // change what the waiter was given.
        if (ready_) {
            pass_through(line);
            return;
        }
        auto t = trim(line);
        if (t.starts_with(kPortPrefix)) {
            // A malformed number is stored as 0 and surfaces only at the ready line, where it
            // fails the handshake.
            port_ = parse_port(trim(t.substr(kPortPrefix.size())));
            return;
        }
        // Port and token may come in either order, but both must precede this line. If one is sent
        // twice, the later value counts.
        if (t == kReadyLine) {
            if (port_ == 0 || trim(token_).empty()) {
                // The failure kills the child; reading goes on until its end is recorded.
                fail_sidecar_generation(app_, generation_,
                                        "Ungültiger Sidecar-Handshake (Port oder Token fehlt)");
                return;
            }
            ready_ = true;
            spawn_health_waiter(app_, generation_, port_, token_);
            return;
        }
        if (t.starts_with(sidecar_text::kTokenPrefix)) {
            secure_wipe(token_.data(), token_.size());
            // The line is kept out of the log, and the previous token is wiped first because
            // assignment alone could leave its bytes in memory.
            token_ = std::string(trim(t.substr(sidecar_text::kTokenPrefix.size())));
            return;
        }
        pass_through(line);
    }

    void end_of_output() {
        // A backup, restore or normal restart owns the service while the gate is blocked and
        // proves its end itself.
        if (app_->admission_blocked()) return;
        // Does nothing if the generation has already moved, for example after kill_sidecar or a
        // failed handshake.
        fail_sidecar_generation(app_, generation_,
                                ready_ ? "Sidecar-Prozess endete während der Readiness-Prüfung"
                                       : "Sidecar-Prozess endete vor dem Ready-Handshake");
    }

    SidecarApp app_;
    std::uint64_t generation_;
    std::mutex gate_mutex_;
    std::condition_variable gate_open_;
    Gate gate_ = Gate::Closed;
    std::uint32_t pid_ = 0;
    std::uint16_t port_ = 0;
    std::string token_;
    bool ready_ = false;
};

void wipe_all(std::vector<std::string>& texts) {
    for (auto& text : texts) secure_wipe(text.data(), text.size());
}

// Runs as a task after spawn_sidecar has returned, so errors cannot go back to that caller. They
// go through fail, which retires the generation and clears the starting flag.
void sidecar_generation_task(const SidecarApp& app, std::uint64_t generation) {
    SidecarState& state = app->sidecar_state();
    auto fail = [&](std::string_view message) {
        fail_sidecar_generation(app, generation, message);
    };

    auto resources = app->resource_dir();
    auto binary = sidecar_binary(app);
    if (!binary) return fail("sidecar_unavailable");
    if (!resources) return fail("Orvel-Ressourcen fehlen.");

    // 32 random bytes become a control token of 64 lower-case hex digits. One copy stays in the
    // state and the other goes into the child's environment; the working string and the
    // environment list are wiped afterwards.
    SecretBuffer entropy(32);
    if (!random_fill(entropy.mutable_view())) return fail("native_entropy_failed");
    std::string control_token = hex_lower(entropy.view());
    {
        std::lock_guard lock(state.control_token_lock);
        state.control_token = SecretBuffer::from_text(control_token);
    }

    auto dirs = app->companion_dirs();
    std::vector<std::string> environment = sidecar_child_environment(
        process::current_environment(),
        sidecar_environment(dirs.data_root, dirs.shipped_store, *resources), control_token,
        generation, app->restored_memory_db());
    secure_wipe(control_token.data(), control_token.size());

    auto reader = std::make_shared<OutputReader>(app, generation);
    // Whatever ends this task early, the reader must not wait for an installation for ever.
    struct ReleaseReader {
        std::shared_ptr<OutputReader> reader;
        bool installed = false;
        ~ReleaseReader() {
            if (!installed) reader->abandoned();
        }
    } release{reader};
    process::Command command;
    command.program = *binary;
    command.environment = std::move(environment);
    // The callback shares ownership of the reader, which therefore outlives this task. Output may
    // arrive before the pid is known here; the closed gate holds it back.
    auto child = process::spawn(
        command, [reader](process::Event event) { reader->on_event(std::move(event)); });
    wipe_all(command.environment);
    if (!child) {
        return fail("Sidecar-Start fehlgeschlagen: " + child.error().message);
    }

    const std::uint32_t pid = child->pid();
    // The lock spans the generation check and the installation. kill_sidecar raises the counter
    // before it takes child_lock, so either the change is seen here or kill_sidecar finds the
    // installed child; no child slips between the two.
    std::unique_lock child_lock(state.child_lock);
    if (state.generation.load(std::memory_order_acquire) != generation) {
        // The application is exiting: this child must not survive unseen.
        child_lock.unlock();
        (void)child->kill();
        return;
    }
    {
        // Stored before the gate opens, so an exit record for this child never precedes its spawn
        // record.
        std::lock_guard lock(state.last_spawned_lock);
        state.last_spawned = ChildRecord{generation, pid};
    }
    state.starting.store(false);
    state.child = ManagedChild{std::move(*child), pid, generation};
    child_lock.unlock();
    // Set before the gate opens, so that the destructor of release does not go on to mark the
    // reader as abandoned.
    release.installed = true;
    reader->installed(pid);
}

}  // namespace

// These pairs are assigned after the inherited variables, so they win over a user's setting of the
// same name.
std::vector<std::pair<std::string, std::string>> sidecar_environment(
    const std::filesystem::path& data_root, const std::filesystem::path& companions_dir,
    const std::filesystem::path& resource_dir) {
    return {
        {"QEL_DATA_DIR", data_root.string()},
        {"ORVEL_BUNDLED_COMPANIONS_DIR", companions_dir.string()},
        {"QEL_AUTOMATIONS_V3_READS_ENABLED", "true"},
        {"QEL_AUTOMATIONS_V3_OVERRIDES_ENABLED", "true"},
        {"QEL_AUTOMATIONS_V3_CUTOVER", std::string(kCutoverList)},
        {"ORVEL_BUNDLED_EMBEDDINGS_DIR",
         (resource_dir / "embeddings" / "multilingual-e5-small").string()},
        {"QEL_AUTOMATIONS_V3_USER_FILES_ENABLED", "true"},
    };
}

std::vector<std::string> sidecar_child_environment(
    const std::vector<std::string>& inherited,
    const std::vector<std::pair<std::string, std::string>>& fixed, std::string_view control_token,
    std::uint64_t generation, const std::optional<std::filesystem::path>& restored_memory_db) {
    std::vector<std::string> out;
    std::unordered_map<std::string, std::size_t> index;
    // Keeps one entry per name. A repeated name keeps its first position and takes the last value:
    // A=1, B=2, A=3 yields A=3, B=2. The replaced text is wiped, as it may hold a secret.
    auto assign = [&](std::string_view name, std::string_view value) {
        std::string entry = std::string(name) + "=" + std::string(value);
        if (auto found = index.find(std::string(name)); found != index.end()) {
            secure_wipe(out[found->second].data(), out[found->second].size());
            out[found->second] = std::move(entry);
            return;
        }
        index.emplace(std::string(name), out.size());
        out.push_back(std::move(entry));
    };
    for (const auto& entry : inherited) {
        auto name = entry_name(entry);
        if (std::find(kWithheldNames.begin(), kWithheldNames.end(), name) != kWithheldNames.end()) {
            continue;
        }
        if (entry.find('=') == std::string::npos) continue;  // not an assignment
        // Skips the name and the first "=" only, so "X=a=b" keeps the value "a=b".
        assign(name, std::string_view(entry).substr(name.size() + 1));
    }
    for (const auto& [name, value] : fixed) assign(name, value);
    assign("QEL_BACKUP_CONTROL_TOKEN", control_token);
    assign("QEL_SIDECAR_GENERATION", std::to_string(generation));
    if (restored_memory_db) assign("QEL_MEMORY_DB_PATH", restored_memory_db->string());
    return out;
}

// Returns the new generation as soon as the start is queued, not when the service is ready.
// Callers learn the outcome from the published handle or from a moved counter.
std::expected<std::uint64_t, std::string> spawn_sidecar(const SidecarApp& app) {
    SidecarState& state = app->sidecar_state();
    std::unique_lock lifecycle(state.lifecycle);
    // exchange lets one caller through. A refused caller must leave the flag set, because it
    // belongs to the start in progress.
    if (state.starting.exchange(true)) return std::unexpected("sidecar_starting");

    std::unique_lock child_lock(state.child_lock);
    {
        std::lock_guard spawned(state.last_spawned_lock);
        if (state.last_spawned) {
            std::lock_guard exited(state.last_exit_lock);
            // Generation and pid must both match, so the exit of an earlier child proves nothing
            // about the latest one. A very first start has no record and passes.
            if (state.last_exit != state.last_spawned) {
                state.starting.store(false);
                return std::unexpected("sidecar_exit_unproven");
            }
        }
    }
    // Its end is proven: release the handle without a kill, closing its standard input.
    state.child.reset();

    // fetch_add returns the old value: from 4 this start becomes 5. From here on
    // current_handle_snapshot treats the old handle as stale.
    const std::uint64_t generation = state.generation.fetch_add(1) + 1;
    {
        std::lock_guard lock(state.handle_lock);
        state.handle = ManagedHandle{"", 0, generation};
    }
    app->eval_script("main",
                     "window.__QEL_SIDECAR_GENERATION__ = " + std::to_string(generation) +
                         "; delete window.__QEL_SIDECAR__; delete window.__QEL_SIDECAR_FAILED__;");
    // The locks are released before the task is queued, since it takes child_lock itself and, on
    // failure, the lifecycle lock.
    child_lock.unlock();
    lifecycle.unlock();

    app->spawn_task([app, generation] { sidecar_generation_task(app, generation); });
    return generation;
}

std::uint64_t generation(const SidecarApp& app) {
    return app->sidecar_state().generation.load(std::memory_order_acquire);
}

// Raising the counter first makes a running start, probe or failure report of the old generation
// give up. The call does not wait for the process to end; the reader records that later.
void kill_sidecar(const SidecarApp& app) {
    SidecarState& state = app->sidecar_state();
    std::lock_guard lifecycle(state.lifecycle);
    const std::uint64_t generation = state.generation.fetch_add(1) + 1;
    {
        std::lock_guard lock(state.handle_lock);
        state.handle = ManagedHandle{"", 0, generation};
    }
    std::optional<ManagedChild> child;
    {
        std::lock_guard lock(state.child_lock);
        child = std::move(state.child);
        // A moved-from optional still holds a value, so the reset is what marks the child as
        // taken.
        state.child.reset();
    }
    if (child) (void)child->child.kill();
}

}  // namespace orvel
