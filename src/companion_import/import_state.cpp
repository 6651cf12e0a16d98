#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "orvel/common/try.hpp"
#include "orvel/companion_import/companion_import.hpp"
#include "orvel/semver/semver.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel {
namespace {

// Below the start's threads, not so far below that a busy machine starves it.
constexpr int kWarmUpNice = 10;

// The warm-up threads of the process. Nobody waits for them, except the process's end: a thread
// still verifying while the crypto library is torn down at exit would crash it, so at exit each
// is asked to stop after its current package and is joined.
class WarmUps {
public:
    ~WarmUps() {
        std::lock_guard lock(mutex_);
        for (auto& thread : threads_) thread.request_stop();
        threads_.clear();
    }
    void start(std::filesystem::path root, std::filesystem::path shipped, semver::Version version) {
        std::lock_guard lock(mutex_);
        try {
            threads_.emplace_back([root = std::move(root), shipped = std::move(shipped),
                                   version = std::move(version)](std::stop_token stop) {
                // It runs while the window and the local service start, and its verification
                // keeps every core busy: it yields to them (its workers inherit this). A lookup
                // that waits for it still gets its answer, only later than the start.
                (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWarmUpNice);
                companion_install::warm_verified_packages(root, shipped, version, stop);
            });
        } catch (const std::system_error&) {
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::jthread> threads_;
};

void start_warm_up(std::filesystem::path root, std::filesystem::path shipped,
                   semver::Version version) {
    static WarmUps warm_ups;
    warm_ups.start(std::move(root), std::move(shipped), std::move(version));
}

std::optional<std::filesystem::path> resources_of(const shell::AppHandle& app) {
    // The setup hook's resolver when it has registered one (tests point it elsewhere).
    if (auto neighbours = app.state<SidecarNeighbours>(); neighbours && neighbours->resource_dir)
        return neighbours->resource_dir();
    auto dir = shell::plugins::resource_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

}  // namespace

std::expected<std::shared_ptr<CompanionImportState>, std::string> companion_import_state(
    const shell::AppHandle& app) {
    namespace ci = companion_install;
    auto home = shell::plugins::home_dir();
    if (!home) return std::unexpected("Orvel-Home-Pfad fehlt.");
    const auto resolved = ORVEL_TRY(data_root(*home));
    const auto version = semver::parse(app.version());
    if (!version) return std::unexpected("Orvel-App-Version ist ungültig.");
    const auto resources = resources_of(app);
    if (!resources) return std::unexpected("Orvel-Ressourcen fehlen.");
    // Created if missing, never a link, held in its canonical form.
    auto root = ci::ensure_root(resolved);
    if (!root) return std::unexpected(std::string(root.error().code()));

    // Never fails the start: a shipped companion that cannot be installed is left out.
    const auto shipped = ci::install_bundled_packages(*root, *resources, *version);
    auto state =
        ci::CompanionImportState::create(*root, shipped, *version, ci::native_trust_store());
    if (!state) return std::unexpected(std::string(state.error().code()));
    // Fills the cache of verified packages so the first pictures need no verification; its
    // outcome is not looked at. Without a thread the lookups verify on first use.
    start_warm_up(*root, shipped, *version);
    return *state;
}

}  // namespace orvel
