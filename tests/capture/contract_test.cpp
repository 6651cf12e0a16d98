// The local service's contract (reading, request, check), the consent marker and the speech
// model's status and download against a loopback server with faults.
#include <cctype>
#include <cstdlib>
#include <future>

#include "http_server.hpp"
#include "support.hpp"

namespace {

using namespace capture_test;
using capture::ModelState;
using capture::RuntimeConfig;
namespace t = orvel::platform::sys;

// The extra text goes in just before the closing brace, so it has to bring its own leading comma.
// Because it follows product_name, it can also repeat a key that is already there.
std::string contract_body(const std::string& extra = "") {
    return R"({"schema_version":1,"data_dir":"/d","model_dir":"/m","vault_path":"/v",)"
           R"("inbox_path":"/v/Inbox","product_name":"Orvel")" +
           extra + "}";
}

// Reading judges form only: a schema_version of 7 or an inbox equal to the vault is readable here,
// and the rules about values belong to validate_runtime_config, tested below.
TEST(RuntimeContract, ReadingTakesTheSixKeysAndRefusesWhatIsNotThem) {
    struct Case {
        std::string body;
        bool readable;
    };
    // An unknown key is accepted and a missing one refused. A repeated key is refused even inside
    // the value of an unknown key, as are a leading byte order mark and 100 nested arrays.
    // schema_version has to be a whole number that is not negative and fits 32 bits: 4294967296 is
    // 2^32, one more than the largest such value.
    const Case cases[] = {
        {contract_body(), true},
        {contract_body(R"(,"theme":"dark")"), true},
        {R"({"schema_version":7,"data_dir":"/d","model_dir":"/m","vault_path":"/v","inbox_path":"/v","product_name":"x"})",
         true},
        {R"({"schema_version":1,"data_dir":"/d","model_dir":"/m","vault_path":"/v","inbox_path":"/v"})",
         false},
        {contract_body(R"(,"product_name":"Again")"), false},
        {contract_body(R"(,"theme":{"a":1,"a":2})"), false},
        {"\xEF\xBB\xBF" + contract_body(), false},
        {contract_body(R"(,"deep":)" + std::string(100, '[') + std::string(100, ']')), false},
        {R"({"schema_version":-1,"data_dir":"/d","model_dir":"/m","vault_path":"/v","inbox_path":"/v","product_name":"x"})",
         false},
        {R"({"schema_version":1.5,"data_dir":"/d","model_dir":"/m","vault_path":"/v","inbox_path":"/v","product_name":"x"})",
         false},
        {R"({"schema_version":4294967296,"data_dir":"/d","model_dir":"/m","vault_path":"/v","inbox_path":"/v","product_name":"x"})",
         false},
        {R"({"schema_version":1,"data_dir":3,"model_dir":"/m","vault_path":"/v","inbox_path":"/v","product_name":"x"})",
         false},
        {"[1]", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        auto read = capture::parse_runtime_config(c.body);
        EXPECT_EQ(read.has_value(), c.readable) << c.body;
    }
    // The table only tells readable from unreadable, so a second reading checks that values end up
    // in their own fields.
    auto read = capture::parse_runtime_config(contract_body());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->inbox_path, "/v/Inbox");
    EXPECT_EQ(read->product_name, "Orvel");
}

TEST(RuntimeContract, TheCheckNamesTheFirstBrokenRule) {
    // The values are given by position: schema version, data, model, vault and inbox paths, then
    // the product name. Reordering the fields of RuntimeConfig would silently swap paths here.
    const RuntimeConfig good{1, "/d", "/m", "/v", "/v/Inbox", "Orvel"};
    const std::string incomplete = "Der lokale Ulko-Laufzeitvertrag ist unvollständig.";
    const std::string relative = "Der lokale Ulko-Laufzeitvertrag enthält keinen absoluten Pfad.";
    const std::string outside = "Der Ulko-Inbox-Pfad liegt nicht im gewählten Vault.";
    const std::string too_long = "Der Produktname im Ulko-Laufzeitvertrag ist zu lang.";
    struct Case {
        std::function<void(RuntimeConfig&)> change;
        std::string message;  // empty: accepted
    };
    // Blank text counts as missing, so a name of a space and a tab is incomplete. The inbox may be
    // the vault itself, but /v2/Inbox is outside /v although the strings share a prefix: the
    // comparison has to go by path component.
    const Case cases[] = {
        {[](RuntimeConfig&) {}, ""},
        {[](RuntimeConfig& c) { c.schema_version = 7; }, ""},
        {[](RuntimeConfig& c) { c.inbox_path = "/v"; }, ""},
        {[](RuntimeConfig& c) { c.schema_version = 0; }, incomplete},
        {[](RuntimeConfig& c) { c.product_name = " \t"; }, incomplete},
        {[](RuntimeConfig& c) { c.data_dir = "  "; }, incomplete},
        {[](RuntimeConfig& c) {
             // Two rules are broken at once, a relative model folder and an inbox outside the
             // vault. The expected message is the one about the relative path, which fixes the
             // order of the two checks.
             c.model_dir = "models";
             c.inbox_path = "/elsewhere";
         },
         relative},
        {[](RuntimeConfig& c) { c.inbox_path = "/v2/Inbox"; }, outside},
        {[](RuntimeConfig& c) { c.inbox_path = "/other"; }, outside},
        {[](RuntimeConfig& c) { c.product_name = std::string(128, 'a'); }, ""},
        {[](RuntimeConfig& c) { c.product_name = std::string(129, 'a'); }, too_long},
        {[](RuntimeConfig& c) {
             // In UTF-8 this name is 128 characters but 256 bytes. It has to pass, so the limit of
             // 128 counts characters; a byte count would refuse it.
             c.product_name.clear();
             for (int i = 0; i < 128; ++i) c.product_name += "ä";
         },
         ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each case changes a fresh copy of the valid contract, so its change is the sole reason
        // for a refusal and does not reach the next case.
        RuntimeConfig config = good;
        cases[i].change(config);
        auto checked = capture::validate_runtime_config(config);
        if (cases[i].message.empty()) {
            EXPECT_TRUE(checked) << i << ": " << (checked ? "" : checked.error().message);
        } else {
            ASSERT_FALSE(checked) << i;
            EXPECT_EQ(checked.error().code, "runtime_config_invalid") << i;
            EXPECT_EQ(checked.error().message, cases[i].message) << i;
            EXPECT_FALSE(checked.error().retryable);
        }
    }
}

TEST(RuntimeContract, TheRequestCarriesTheTokenToTheLoopbackOnly) {
    // The test sets this between fetches and the handler reads it while the test waits for the
    // reply, hence the atomic. It selects a branch and is not always the status sent: 299 yields a
    // 200 reply whose contract lacks five keys.
    std::atomic<int> status{200};
    HttpServer server([&](const Request& r) {
        // A fetch that asks for any other path gets a 404 and fails, so the success below also
        // pins the path.
        if (r.target != "/api/ulko/runtime-config") return Reply{404, "Not Found"};
        if (status == 503) return Reply{503, "Service Unavailable", {}, "busy"};
        if (status == 299) return Reply{200, "OK", {}, "{\"schema_version\":1}"};
        return Reply{200, "OK", {{"Content-Type", "application/json"}}, contract_body()};
    });
    // A proxy in the environment must not see the token.
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    // With the proxy variables set, a client that honoured them would connect to port 1 instead of
    // this server. Success and the one recorded request show that the fetch went straight to the
    // loopback port.
    auto fetched = capture::fetch_runtime_config({server.port(), " tok en "});
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->vault_path, "/v");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    // The trailing space is still there, so the token is not trimmed before it is sent. Header
    // names are looked up in lower case.
    EXPECT_EQ(server.requests()[0].headers.at("x-qel-token"), "tok en ");  // as held

    status = 503;
    auto refused = capture::fetch_runtime_config({server.port(), "token"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "runtime_config");
    EXPECT_EQ(refused.error().message,
              "Lokaler Service antwortet mit HTTP 503 Service Unavailable.");
    EXPECT_TRUE(refused.error().retryable);

    status = 299;
    // The reply is a 200, so this failure comes from reading the contract. It carries the same
    // code as an HTTP failure.
    auto partial = capture::fetch_runtime_config({server.port(), "token"});
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().code, "runtime_config");

    // Refused before anything is sent.
    const std::size_t sent = server.requests().size();
    struct Case {
        capture::SidecarEndpoint endpoint;
        std::string code;
    };
    // A blank token or port 0 means there is no service to ask; a token with a control character
    // is a failure of the request itself. A line feed would end the header line early, and 0x7f is
    // the delete character.
    const Case before[] = {{{server.port(), "   "}, "sidecar_unavailable"},
                           {{0, "token"}, "sidecar_unavailable"},
                           {{server.port(), "tok\nen"}, "runtime_config"},
                           {{server.port(), std::string("tok\x7f", 4)}, "runtime_config"}};
    for (const auto& c : before) {
        auto failed = capture::fetch_runtime_config(c.endpoint);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, c.code);
        EXPECT_TRUE(failed.error().retryable);
    }
    // The unchanged count proves that the four endpoints were refused locally; the error codes
    // alone would not show it.
    EXPECT_EQ(server.requests().size(), sent);
    status = 200;
    // A tab is the control character that a header value may contain, so the token check must let
    // it through.
    EXPECT_TRUE(capture::fetch_runtime_config({server.port(), "tab\there"}));

    // This relies on nothing listening on port 1: a connection that fails gets the same code as a
    // bad answer.
    auto closed = capture::fetch_runtime_config({1, "token"});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, "runtime_config");
}

// A service that takes the request and never answers holds a command for 10 seconds, not for
// ever. The watchdog only keeps a missing time-out from hanging the test run.
TEST(RuntimeContract, AServiceThatNeverAnswersFailsTheFetch) {
    // A bare socket is used because the connection has to succeed while no answer follows. The
    // kernel completes the handshake from the listen queue, so it is the wait for the reply that
    // must time out.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back for
    // the fetch.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // never accepted: the request waits in the queue
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    // The fetch runs on its own thread so that this one can stop waiting for it.
    auto fetching = std::async(std::launch::async, [port = ntohs(addr.sin_port)] {
        return capture::fetch_runtime_config({port, "token"});
    });
    // The result is kept and asserted only after the socket is closed. A future from std::async
    // blocks in its destructor until the task ends, so leaving the test earlier would hang on the
    // stuck fetch.
    const bool ended = fetching.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    ::close(listener);  // lets a fetch without a time-out go
    ASSERT_TRUE(ended) << "the fetch waited for ever";
    auto fetched = fetching.get();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().code, "runtime_config");
    EXPECT_TRUE(fetched.error().retryable);
}

TEST(RuntimeContract, ContentRangeStartTable) {
    struct Case {
        std::string_view value;
        std::uint64_t start;
        bool matches;
    };
    // The start has to equal the offset asked for, and the total may be unknown, written as a
    // star, but not absent. The twenty nines exceed 64 bits; expecting 0 there shows that a failed
    // conversion is not taken for a start of 0. The same holds for the star in place of a range. A
    // plus sign is accepted, a second space or a hexadecimal number is not.
    const Case cases[] = {
        {"bytes 1000000-1624555274/1624555275", 1000000, true},
        {"bytes 999999-1624555274/1624555275", 1000000, false},
        {"bytes +5-9/10", 5, true},
        {"bytes 0-9/*", 0, true},
        {"bytes */10", 0, false},
        {"bytes 5-9", 5, false},
        {"bites 5-9/10", 5, false},
        {"bytes  5-9/10", 5, false},
        {"bytes 99999999999999999999-1/2", 0, false},
        {"bytes 0x5-9/10", 5, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capture::content_range_starts_at(c.value, c.start), c.matches) << c.value;
}

// ---- A runtime with a contract, a small model and a model server -------------------------------

std::string model_bytes(std::size_t size) {
    std::string out(size, '\0');
    // The start value is fixed, so equal sizes give equal bytes. ModelServer and ModelRig each
    // build their own copy and depend on this to agree on the digest. It must not be zero, since
    // the shifts and XORs below would then yield zeros for ever.
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A runtime set up in a scratch folder with no model installed, a valid contract and a known
// expected digest. Its callback holds a pointer to the rig, so the rig has to stay where it was
// built; the mutex already prevents copies and moves.
struct ModelRig {
    World w;
    std::string model = model_bytes(300'000);
    std::unique_ptr<orvel::shell::headless::Harness> h = harness();
    // The tests read the writer count of this gate to learn whether a download is still running,
    // and block it to play a backup.
    std::shared_ptr<orvel::backup_runtime::Admission> gate =
        orvel::backup_runtime::Admission::create();
    std::shared_ptr<capture::CaptureRuntime> runtime;
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    RuntimeConfig contract;
    fs::path model_path;

    // The port is that of the model server. Tests that never download pass 1, as the address is
    // then not used.
    ModelRig(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Whatever model file the World may hold is removed, so a test starts from a missing model
        // unless it writes one.
        fs::remove(w.model);
        contract = RuntimeConfig{
            1, w.scratch.path() / "service", w.model.parent_path(), w.vault, w.inbox, "Orvel"};
        model_path = w.model;
        // The expected digest is computed from a separate copy, which leaves the place of the real
        // model empty.
        const fs::path reference = w.scratch.path() / "reference";
        write_file(reference, model);
        capture::RuntimeOptions o;
        o.local_data_dir = [d = w.data]() -> std::expected<fs::path, std::string> { return d; };
        o.admission = [g = gate] { return g; };
        o.consent_file = w.scratch.path() / "no-consent";
        o.model = capture::ModelSource{"http://127.0.0.1:" + std::to_string(port) + "/model.bin",
                                       model.size(), capture::sha256_file(reference).value()};
        o.download_timeout = timeout;
        // Pauses are recorded instead of slept, so retries follow at once and their lengths can be
        // checked. The callback comes from the download while the test may be reading, hence the
        // lock.
        o.download_wait = [this](std::chrono::milliseconds pause) {
            std::lock_guard lock(mutex);
            waits.push_back(pause);
        };
        runtime = capture::CaptureRuntime::create(h->handle(), true, std::move(o));
    }
    fs::path part() const { return capture::part_path(model_path); }
    // Prepares and waits until the download thread has let go of its lease.
    capture::UlkoSnapshot download() {
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        auto prepared = runtime->prepare_orvel_model(contract);
        EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The lease must already be held when prepare returns, or this loop would see zero writers
        // and leave too early. The deadline turns a stuck download into a failed check below
        // instead of a hanging run.
        while (gate->writers() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(gate->writers(), 0u);
        return runtime->snapshot_record();
    }
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(mutex);
        return waits;
    }
};

// Serves `model` honouring ranges unless a fault is set for the request's number (1-based).
struct ModelServer {
    using Fault = std::function<std::optional<Reply>(const Request&, int, const std::string&)>;
    std::string model;
    // Gets the request, its number and the model's bytes. An empty result means that this request
    // is answered normally, and a null function that all of them are.
    Fault fault;
    std::atomic<int> count{0};
    // Declared last on purpose: members are built in order and destroyed in reverse, so the
    // handler can only run while the model, the fault and the counter exist.
    HttpServer server{[this](const Request& r) { return reply(r); }};

    ModelServer(std::string bytes, Fault f) : model(std::move(bytes)), fault(std::move(f)) {}

    Reply reply(const Request& r) {
        const int n = ++count;
        if (fault) {
            if (auto faulty = fault(r, n, model)) return *faulty;
        }
        return honour(r, model);
    }
    static Reply honour(const Request& r, const std::string& model) {
        auto range = r.headers.find("range");
        if (range == r.headers.end()) return Reply{200, "OK", {}, model};
        // Skips the six characters of "bytes=". For "bytes=100000-" this leaves "100000-", and
        // stoull stops at the dash and gives 100000.
        const std::size_t from = std::stoull(range->second.substr(6));
        // The last position is inclusive, so it is the size minus one: from 100000 of 300000 bytes
        // gives "bytes 100000-299999/300000" and a body of 200000 bytes.
        return Reply{206,
                     "Partial Content",
                     {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(model.size() - 1) + "/" +
                                            std::to_string(model.size())}},
                     model.substr(from)};
    }
};

// An empty string stands for a request without a Range header, that is, one for the whole file.
std::string range_of(const Request& r) {
    auto it = r.headers.find("range");
    return it == r.headers.end() ? "" : it->second;
}

TEST(ModelDownload, FaultsOfTheServer) {
    using Fault = ModelServer::Fault;
    struct Case {
        std::string name;
        std::size_t part_before;  // bytes of the model already in the part file
        Fault fault;
        ModelState end;
        std::string message;              // of the error at the end, if any
        std::vector<std::string> ranges;  // Range header of each request ("*": any)
        std::vector<int> pauses_s;        // waits between attempts
    };
    // The reply is captured by value because the returned function outlives this call.
    const auto always = [](Reply reply) -> Fault {
        return [reply](const Request&, int, const std::string&) { return reply; };
    };
    // A failing server is asked three times, with pauses of one and two seconds between. A null
    // fault is a well-behaved server. The complete part expects no request at all: checking its
    // digest is enough to install it.
    const Case cases[] = {
        {"fresh", 0, nullptr, ModelState::ready, "", {""}, {}},
        {"resumed with 206", 100'000, nullptr, ModelState::ready, "", {"bytes=100000-"}, {}},
        {"range ignored with 200",
         100'000,
         [](const Request&, int, const std::string& m) {
             // The server sends the file from its first byte although the rest was asked for. The
             // 100000 bytes on disk have to be replaced; appending would give 400000.
             return Reply{200, "OK", {}, m};
         },
         ModelState::ready,
         "",
         {"bytes=100000-"},
         {}},
        {"wrong resume point",
         100'000,
         [](const Request&, int, const std::string& m) {
             // The answer starts one byte before the 100000 asked for. Header and body agree with
             // each other, so only a comparison with the requested offset can refuse it; appending
             // would store byte 99999 twice.
             return Reply{206,
                          "Partial Content",
                          {{"Content-Range", "bytes 99999-299999/300000"}},
                          m.substr(99'999)};
         },
         ModelState::error,
         "Der Server hat einen ungültigen Download-Fortsetzungspunkt geliefert.",
         {"bytes=100000-", "bytes=100000-", "bytes=100000-"},
         {1, 2}},
        {"206 without a range asked",
         0,
         [](const Request&, int, const std::string& m) {
             // Nothing asked for a range here, and accepting the answer would lose the first five
             // bytes.
             return Reply{
                 206, "Partial Content", {{"Content-Range", "bytes 5-299999/300000"}}, m.substr(5)};
         },
         ModelState::error,
         "Der Server hat einen ungültigen Download-Startpunkt geliefert.",
         {"", "", ""},
         {1, 2}},
        {"dropped mid-body, then resumed",
         0,
         [](const Request& r, int n, const std::string& m) -> std::optional<Reply> {
             // Only the first request is cut, after 120000 bytes. The second must therefore ask
             // for "bytes=120000-", which shows that what arrived before the break was kept.
             if (n != 1) return std::nullopt;
             Reply cut = ModelServer::honour(r, m);
             cut.drop_after = 120'000;
             return cut;
         },
         ModelState::ready,
         "",
         {"", "bytes=120000-"},
         {1}},
        {"503 three times",
         0,
         always(Reply{503, "Service Unavailable", {}, "later"}),
         ModelState::error,
         "Download antwortet mit HTTP 503 Service Unavailable.",
         {"", "", ""},
         {1, 2}},
        {"body longer than the model",
         0,
         [](const Request&, int, const std::string& m) {
             // The body has 370000 bytes. The ranges of the later requests are left open; the
             // check after the run only demands that no more than 300000 bytes stay on disk.
             return Reply{200, "OK", {}, m + std::string(70'000, 'x')};
         },
         ModelState::error,
         "Der Server liefert mehr Daten als die erwartete Modellgröße.",
         {"", "*", "*"},
         {1, 2}},
        {"part already complete", 300'000, nullptr, ModelState::ready, "", {}, {}},
        {"another file of the same size",
         0,
         [](const Request&, int, const std::string& m) {
             // The length is right, so only the digest can tell. The later requests carry no
             // range, which means that the rejected bytes were dropped and not resumed from.
             return Reply{200, "OK", {}, std::string(m.size(), 'x')};
         },
         ModelState::error,
         "Das heruntergeladene Sprachmodell hat nicht die erwartete Prüfsumme.",
         {"", "", ""},
         {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelServer server(model_bytes(300'000), c.fault);
        ModelRig rig(server.server.port());
        // The part is a true beginning of the model, so a resumed download can still reach the
        // expected digest.
        if (c.part_before > 0) write_file(rig.part(), rig.model.substr(0, c.part_before));
        auto end = rig.download();
        EXPECT_EQ(end.model.state, c.end);
        std::vector<std::string> ranges;
        const auto requests = server.server.requests();
        // Requests beyond the expected list are recorded too, so one too many makes the vectors
        // differ in length.
        for (std::size_t i = 0; i < requests.size(); ++i)
            ranges.push_back(i < c.ranges.size() && c.ranges[i] == "*" ? "*"
                                                                       : range_of(requests[i]));
        EXPECT_EQ(ranges, c.ranges);
        std::vector<int> paused;
        // Whole seconds are compared and fractions are cut off: 1000 ms counts as 1, and so would
        // 1500 ms.
        for (auto p : rig.pauses()) paused.push_back(static_cast<int>(p.count() / 1000));
        EXPECT_EQ(paused, c.pauses_s);
        if (c.end == ModelState::ready) {
            EXPECT_EQ(read_file(rig.model_path), rig.model);
            EXPECT_FALSE(fs::exists(rig.part()));
            EXPECT_EQ(end.model.downloaded_bytes, 300'000u);
            EXPECT_FALSE(end.error);
        } else {
            ASSERT_TRUE(end.error);
            EXPECT_EQ(end.error->code, "model_download");
            EXPECT_EQ(end.error->message, c.message);
            EXPECT_TRUE(end.error->retryable);
            EXPECT_FALSE(fs::exists(rig.model_path));
            // Never more than the model on disk, and what arrived is kept for the next run.
            const auto kept = fs::exists(rig.part()) ? fs::file_size(rig.part()) : 0;
            EXPECT_LE(kept, 300'000u);
            // Whatever is kept must be a beginning of the real model, or the next run would resume
            // from wrong bytes. Foreign content such as the run of x above must not be left
            // behind.
            EXPECT_EQ(kept > 0 ? read_file(rig.part()) : "", rig.model.substr(0, kept));
        }
        // A progress event for each piece that arrived, then the end state.
        auto events = status_events(*rig.h);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["model"]["state"], std::string(capture::to_string(c.end)));
    }
}

TEST(ModelDownload, AStallARedirectToPlainHttpAndAPartTooLarge) {
    {
        ModelServer server(model_bytes(300'000), [](const Request&, int, const std::string& m) {
            Reply r{200, "OK", {}, m};
            r.stall = true;
            return r;
        });
        // The short time-out applies to each attempt, so three stalls take about a second; the
        // rig's default of 5 seconds would make it fifteen.
        ModelRig rig(server.server.port(), std::chrono::milliseconds(300));
        auto end = rig.download();
        EXPECT_EQ(end.model.state, ModelState::error);
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->code, "model_download");
        EXPECT_EQ(server.server.requests().size(), 3u);
    }
    {
        // Redirects are followed to https only.
        ModelServer server(model_bytes(300'000),
                           [](const Request& r, int, const std::string& m) -> std::optional<Reply> {
                               // The new place serves the correct model. Were the redirect
                               // followed, the download would end as ready, so the error state
                               // below is real evidence.
                               if (r.target == "/moved.bin") return ModelServer::honour(r, m);
                               return Reply{302, "Found", {{"Location", "/moved.bin"}}, ""};
                           });
        ModelRig rig(server.server.port());
        auto end = rig.download();
        EXPECT_EQ(end.model.state, ModelState::error);
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->code, "model_download");
        for (const auto& r : server.server.requests()) EXPECT_EQ(r.target, "/model.bin");
    }
    {
        ModelServer server(model_bytes(300'000), nullptr);
        ModelRig rig(server.server.port());
        // With 300001 bytes the part cannot be a beginning of the model. It has to be thrown away
        // and the file asked for from the start, without a range.
        write_file(rig.part(), rig.model + "x");
        auto end = rig.download();
        EXPECT_EQ(end.model.state, ModelState::ready);
        ASSERT_EQ(server.server.requests().size(), 1u);
        EXPECT_EQ(range_of(server.server.requests()[0]), "");
        // A complete part with a wrong digest is dropped the same way.
        std::string wrong = rig.model;
        // One flipped bit keeps the size at 300000, so the part looks complete and only its digest
        // is wrong.
        wrong[10] ^= 1;
        // The model installed by the first run has to go, or the second would have nothing to
        // fetch.
        fs::remove(rig.model_path);
        write_file(rig.part(), wrong);
        end = rig.download();
        EXPECT_EQ(end.model.state, ModelState::ready);
        EXPECT_EQ(read_file(rig.model_path), rig.model);
    }
}

TEST(ModelDownload, OnlyOneDownloadRunsAndItHoldsAWriterLease) {
    // The server holds its answer until this is set, so the download is certain to be under way
    // during the checks before it.
    std::atomic<bool> release{false};
    ModelServer server(model_bytes(300'000),
                       [&](const Request& r, int, const std::string& m) -> std::optional<Reply> {
                           while (!release)
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
                           return ModelServer::honour(r, m);
                       });
    ModelRig rig(server.server.port());
    auto first = rig.runtime->prepare_orvel_model(rig.contract);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->model.state, ModelState::downloading);
    auto second = rig.runtime->prepare_orvel_model(rig.contract);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->model.state, ModelState::downloading);
    // Status refreshes leave a running download's state alone.
    auto status = rig.runtime->refresh_orvel_status(rig.contract);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->model.state, ModelState::downloading);
    // One writer after two preparations: the second call joined the running download and took no
    // lease of its own.
    EXPECT_EQ(rig.gate->writers(), 1u);
    release = true;
    auto end = rig.download();  // ready now: returns at once
    EXPECT_EQ(end.model.state, ModelState::ready);
    EXPECT_EQ(server.server.requests().size(), 1u);

    // A backup holding the gate refuses the preparation.
    fs::remove(rig.model_path);
    // The download above has given its lease back by now. The model is removed first so that the
    // preparation has work that the gate can refuse.
    ASSERT_TRUE(rig.gate->block());
    auto blocked = rig.runtime->prepare_orvel_model(rig.contract);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, "maintenance_active");
    EXPECT_EQ(blocked.error().message, "maintenance_active");
    rig.gate->unblock();
}

TEST(ModelDownload, WithoutAConfiguredSourceNothingIsDownloaded) {
    // Only the folders, gate, harness and contract of this rig are used. A second runtime is built
    // without a model source, and the variables that could supply one are cleared.
    ModelRig rig(1);
    ::unsetenv("ORVEL_ULKO_MODEL_URL");
    ::unsetenv("ORVEL_ULKO_MODEL_SHA256");
    capture::RuntimeOptions o;
    o.local_data_dir = [d = rig.w.data]() -> std::expected<fs::path, std::string> { return d; };
    o.admission = [g = rig.gate] { return g; };
    o.consent_file = rig.w.scratch.path() / "no-consent";
    auto runtime = capture::CaptureRuntime::create(rig.h->handle(), true, std::move(o));
    auto prepared = runtime->prepare_orvel_model(rig.contract);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code, "model_source");
    EXPECT_EQ(prepared.error().message, "Die Quelle des Sprachmodells ist nicht eingerichtet.");
    EXPECT_FALSE(prepared.error().retryable);
    // The error is returned to the caller and also kept in the snapshot, where a later reader
    // finds it.
    EXPECT_EQ(runtime->snapshot_record().error->code, "model_source");
    EXPECT_EQ(runtime->snapshot_record().model.state, ModelState::error);
    EXPECT_FALSE(fs::exists(rig.part()));
    EXPECT_EQ(rig.gate->writers(), 0u);
}

// The installation's settings name the source; a digest published in upper case is the same
// digest, and one that is no digest leaves the source unset.
TEST(ModelDownload, TheDigestFromTheSettingsIsReadInEitherCase) {
    ModelServer server(model_bytes(300'000), nullptr);
    ModelRig rig(server.server.port());
    // The function literal writes the file before it returns the path, so the file exists when it
    // is hashed.
    std::string upper = capture::sha256_file([&] {
                            const fs::path file = rig.w.scratch.path() / "expected";
                            write_file(file, rig.model);
                            return file;
                        }())
                            .value();
    // The cast matters because toupper is undefined for a negative char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.server.port()) + "/m";
    struct Case {
        std::string digest;
        const char* code;  // "" for a download that succeeds
    };
    // The second digest has the right length of 64, but g is not a hexadecimal digit, so a check
    // of the length alone would let it pass.
    const Case cases[] = {{upper, ""}, {std::string(64, 'g'), "model_source"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        ::setenv("ORVEL_ULKO_MODEL_URL", url.c_str(), 1);
        ::setenv("ORVEL_ULKO_MODEL_SIZE", std::to_string(rig.model.size()).c_str(), 1);
        ::setenv("ORVEL_ULKO_MODEL_SHA256", c.digest.c_str(), 1);
        capture::RuntimeOptions o;
        o.local_data_dir = [d = rig.w.data]() -> std::expected<fs::path, std::string> { return d; };
        o.admission = [g = rig.gate] { return g; };
        o.consent_file = rig.w.scratch.path() / "no-consent";
        o.download_wait = [](std::chrono::milliseconds) {};
        // The variables are cleared right after this call, so the source has to be read by the
        // time create returns; a later reading would find nothing.
        auto runtime = capture::CaptureRuntime::create(rig.h->handle(), true, std::move(o));
        ::unsetenv("ORVEL_ULKO_MODEL_URL");
        ::unsetenv("ORVEL_ULKO_MODEL_SIZE");
        ::unsetenv("ORVEL_ULKO_MODEL_SHA256");
        // The first case leaves an installed model. Without removing it the second would not show
        // that a bad digest prevents a download.
        fs::remove(rig.model_path);
        const std::size_t before = server.server.requests().size();
        auto prepared = runtime->prepare_orvel_model(rig.contract);
        if (*c.code != '\0') {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().code, c.code);
            EXPECT_EQ(server.server.requests().size(), before);
            continue;
        }
        ASSERT_TRUE(prepared) << prepared.error().message;
        // This repeats the wait of ModelRig::download, which cannot be used here because it
        // prepares the rig's own runtime and not this one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rig.gate->writers() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto end = runtime->snapshot_record();
        EXPECT_EQ(end.model.state, ModelState::ready) << capture::to_json(end).dump();
        EXPECT_EQ(server.server.requests().size(), before + 1);
        EXPECT_EQ(read_file(rig.model_path), rig.model);
    }
}

TEST(ModelStatus, AModelIsHashedOncePerFileIdentity) {
    ModelRig rig(1);
    auto missing = rig.runtime->refresh_orvel_status(rig.contract);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->model.state, ModelState::missing);

    // Right size, wrong digest: missing.
    std::string wrong = rig.model;
    wrong[0] ^= 1;
    write_file(rig.model_path, wrong);
    write_file(rig.part(), "partial");
    auto status = rig.runtime->refresh_orvel_status(rig.contract);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->model.state, ModelState::missing);
    // The seven bytes are the length of "partial": progress is taken from the part file, not from
    // the wrong model beside it.
    EXPECT_EQ(status->model.downloaded_bytes, 7u);

    fs::remove(rig.part());
    write_file(rig.model_path, rig.model);
    status = rig.runtime->refresh_orvel_status(rig.contract);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->model.state, ModelState::ready);

    // The same file is not read again...
    t::ArmedFault unreadable(t::Fault{.calls = t::Read, .nth = 1, .sticky = true});
    // From here on the armed fault makes reads fail, so a ready state can only come from the
    // remembered result.
    status = rig.runtime->refresh_orvel_status(rig.contract);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->model.state, ModelState::ready);
    // ...but a changed one is (the time moved on explicitly: file times are coarse).
    write_file(rig.model_path, rig.model);
    fs::last_write_time(rig.model_path,
                        fs::last_write_time(rig.model_path) + std::chrono::seconds(5));
    status = rig.runtime->refresh_orvel_status(rig.contract);
    ASSERT_TRUE(status);
    // The bytes are still right, but the changed time forces a new reading, which fails. A file
    // that cannot be read is an error, whereas one with a wrong digest counts as missing.
    EXPECT_EQ(status->model.state, ModelState::error);
    ASSERT_TRUE(status->error);
    EXPECT_EQ(status->error->code, "model_hash");
}

// ---- Consent -----------------------------------------------------------------------------------

TEST(Consent, AcceptWritesTheMarkerAndRefreshReadsItBack) {
    ModelRig rig(1);
    const fs::path marker = rig.contract.data_dir / "state" / "ulko-recording-consent-v1";
    EXPECT_TRUE(rig.runtime->snapshot_record().consent_required);

    // A backup holding the gate: refused, nothing written.
    ASSERT_TRUE(rig.gate->block());
    auto blocked = rig.runtime->accept_consent(rig.contract);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, "maintenance_active");
    EXPECT_TRUE(blocked.error().retryable);
    // The folder did not exist before, so this also shows that no directories were created ahead
    // of the refusal.
    EXPECT_FALSE(fs::exists(rig.contract.data_dir));
    rig.gate->unblock();

    auto invalid = rig.contract;
    // Moving the vault leaves the inbox outside it, which breaks the contract. The refusal has to
    // come before anything touches the disk.
    invalid.vault_path = "/elsewhere";
    auto refused = rig.runtime->accept_consent(invalid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "runtime_config_invalid");
    EXPECT_FALSE(fs::exists(rig.contract.data_dir));

    // Accepting twice has to work, and the exact content shows that the marker is rewritten and
    // not appended to.
    for (int round = 0; round < 2; ++round) {
        auto accepted = rig.runtime->accept_consent(rig.contract);
        ASSERT_TRUE(accepted) << accepted.error().message;
        EXPECT_FALSE(accepted->consent_required);
        EXPECT_FALSE(accepted->error);
        EXPECT_EQ(read_file(marker), "accepted\n");
    }
    EXPECT_EQ(rig.gate->writers(), 0u);

    struct Case {
        std::function<void()> arrange;
        bool required;
    };
    // The cases build on each other and must stay in this order: each starts from the marker the
    // one before left. Existence decides, not content, so a directory or an empty file counts as
    // consent. Links are followed, so one that points nowhere counts as no marker.
    const Case cases[] = {
        {[&] { fs::remove(marker); }, true},
        {[&] { fs::create_directory(marker); }, false},
        {[&] {
             fs::remove(marker);
             fs::create_symlink(rig.contract.data_dir / "nowhere", marker);
         },
         true},
        {[&] {
             fs::remove(marker);
             write_file(marker, "");
         },
         false},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto status = rig.runtime->refresh_orvel_status(rig.contract);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->consent_required, c.required);
    }

    // A marker that cannot be written leaves consent as it was.
    fs::remove(marker);
    // The last case left consent as given in the snapshot. Without this refresh the check at the
    // end would start from the wrong state.
    rig.runtime->refresh_consent(rig.contract.data_dir);
    {
        // The failure covers both renaming and syncing, and the inner scope disarms it before the
        // checks that follow.
        t::ArmedFault failing(t::Fault{.calls = t::Rename | t::Sync, .nth = 1, .sticky = true});
        EXPECT_FALSE(rig.runtime->accept_consent(rig.contract));
    }
    EXPECT_TRUE(rig.runtime->snapshot_record().consent_required);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
