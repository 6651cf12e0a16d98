/*
 * Checks which window may call which command, from which page, and with which URLs. Capabilities
 * and permission manifests go through resolve_access into a table; an AccessAuthority built on
 * such a table answers admit for a command and its source, and url_allowed then judges a URL under
 * the admission that admit returned. The expected grants are written out by hand, so a change in
 * the configuration shows up as a difference. Some tests pin the size and content of the built-in
 * table, while others alter a copy of the capabilities or of the table and build their own
 * authority from it.
 */
#include "orvel/config/access.hpp"

#include <gtest/gtest.h>

#include <set>

#include "orvel/command_dispatcher/command_dispatcher.hpp"

namespace cfg = orvel::config;
namespace cd = orvel::command_dispatcher;

namespace {

// The one origin that counts as the application's own; other pages in these tests are remote.
const std::string app_origin = "orvel://app";

// Builds an authority on the unchanged built-in table. Tests that need other grants construct
// theirs directly.
cfg::AccessAuthority authority() {
    return cfg::AccessAuthority(cfg::resolved_access(), {app_origin});
}

// Fills in the window label, web view label, page URL and top-frame flag, in that order. Window
// and web view get the same label here, so a test where they differ has to write the CallSource
// out. By default the call comes from the top frame of the application's own page.
cfg::CallSource from(std::string window, std::string url = app_origin + "/index.html",
                     bool top = true) {
    return {window, window, std::move(url), top};
}

// Which window may call which application command, written out independently of the config.
const std::set<std::string> main_only{"app_lock_configure",
                                      "app_lock_lock",
                                      "app_lock_unlock",
                                      "desktop_companion_register_main",
                                      "presence_history_invalidate",
                                      "orvel_set_tray_labels",
                                      "orvel_restart_sidecar",
                                      "orvel_pick_vault",
                                      "orvel_pick_companion",
                                      "orvel_pick_memory_import",
                                      "orvel_confirm_companion_import",
                                      "orvel_discard_companion_preview",
                                      "orvel_damaged_companions",
                                      "orvel_remove_damaged_companion",
                                      "orvel_ulko_status",
                                      "orvel_ulko_prepare_model",
                                      "orvel_ulko_accept_consent",
                                      "orvel_ulko_start",
                                      "orvel_ulko_stop",
                                      "orvel_ulko_complete_transcript",
                                      "orvel_ulko_retry_session",
                                      "orvel_ulko_discard_session",
                                      "orvel_backup_inventory",
                                      "orvel_backup_create",
                                      "orvel_backup_status",
                                      "orvel_backup_cancel",
                                      "orvel_backup_reveal",
                                      "orvel_backup_wait",
                                      "orvel_restore_prepare",
                                      "orvel_restore_apply",
                                      "orvel_restore_rollback",
                                      "orvel_restore_resume"};
// A command belongs in exactly one of the three sets: 32 for the main window, 10 for both and 4
// for the companion make up the 46 commands.
const std::set<std::string> both{"app_lock_status",
                                 "orvel_sidecar_info",
                                 "desktop_companion_set_policy",
                                 "desktop_companion_snapshot",
                                 "presence_turn_acquire",
                                 "presence_turn_heartbeat",
                                 "presence_turn_complete",
                                 "presence_turn_mark_uncertain",
                                 "presence_turn_recover",
                                 "presence_turn_status"};
const std::set<std::string> companion_only{
    "desktop_companion_register_ready", "desktop_companion_set_expanded",
    "desktop_companion_open_main", "desktop_companion_start_drag"};

}  // namespace

TEST(AppPermissions, TwoPerCommandGeneratedFromTheDispatcherTable) {
    auto manifest = cfg::app_permission_manifest();
    EXPECT_FALSE(manifest.default_set);
    EXPECT_TRUE(manifest.sets.empty());
    // 46 commands with one allow and one deny permission each.
    ASSERT_EQ(manifest.permissions.size(), 92u);

    std::set<std::string> dispatcher, allowed, denied;
    for (const auto& c : cd::command_table()) dispatcher.emplace(c.name);
    for (const auto& [id, p] : manifest.permissions) {
        EXPECT_EQ(id, p.identifier);
        EXPECT_FALSE(p.description);
        EXPECT_FALSE(p.allowed_scope);
        EXPECT_FALSE(p.denied_scope);
        // One command across both lists: a permission either allows or denies, and it never groups
        // commands.
        EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
        for (const auto& c : p.allowed_commands) {
            EXPECT_EQ(id, cfg::allow_permission_id(c));
            allowed.insert(c);
        }
        for (const auto& c : p.denied_commands) {
            EXPECT_EQ(id, cfg::deny_permission_id(c));
            denied.insert(c);
        }
    }
    // Comparing whole sets catches both a command without a permission and a permission for a
    // command that the dispatcher does not have.
    EXPECT_EQ(allowed, dispatcher);
    EXPECT_EQ(denied, dispatcher);
    // Ordered by identifier: the allow permissions come first.
    EXPECT_EQ(manifest.permissions.begin()->first, "allow-app-lock-configure");
    EXPECT_EQ(std::prev(manifest.permissions.end())->first, "deny-presence-turn-status");
    // The identifier is the action, a hyphen, and the command with its underscores turned into
    // hyphens, while the permission keeps the command's own spelling.
    EXPECT_EQ(manifest.permissions.at("allow-orvel-pick-memory-import").allowed_commands,
              std::vector<std::string>{"orvel_pick_memory_import"});
    EXPECT_EQ(manifest.permissions.at("deny-presence-turn-mark-uncertain").denied_commands,
              std::vector<std::string>{"presence_turn_mark_uncertain"});
    // The shared beginning of several command names is not a permission, so nothing grants the
    // backup commands as a group.
    EXPECT_FALSE(manifest.permissions.contains("allow-orvel-backup"));
}

TEST(Capabilities, TwoLocalCapabilitiesWithOneLiteralWindowEach) {
    auto caps = cfg::capabilities();
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0].identifier, "orvel-main");
    EXPECT_EQ(caps[0].description, "Local IPC capability for the Orvel main window.");
    EXPECT_EQ(caps[0].permissions.size(), 46u);
    EXPECT_EQ(caps[1].identifier, "orvel-desktop-companion");
    EXPECT_EQ(caps[1].description, "Local IPC capability for the Orvel desktop companion.");
    EXPECT_EQ(caps[1].permissions.size(), 17u);
    int scoped = 0;
    for (const auto& c : caps) {
        EXPECT_TRUE(c.local);
        EXPECT_FALSE(c.remote);
        EXPECT_FALSE(c.platforms);
        EXPECT_TRUE(c.webviews.empty());
        EXPECT_EQ(c.windows.size(), 1u);
        for (const auto& p : c.permissions) {
            // With no deny permission in either capability, the resolved table has nothing in its
            // denied part, as the next test expects.
            EXPECT_FALSE(p.identifier.starts_with("deny-")) << p.identifier;
            // Adds 1 for a permission that carries its own scope. There is one in total, in line
            // with the single command scope in the resolved table.
            scoped += p.scope.has_value();
        }
    }
    EXPECT_EQ(scoped, 1);
}

TEST(ResolvedAccess, HasTheShapeOfTheBuiltInTable) {
    const auto& table = cfg::resolved_access();
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.app_commands_subject);
    std::size_t entries = 0, doubled = 0;
    for (const auto& [name, list] : table.allowed) {
        entries += list.size();
        // A command has two entries when both windows hold it, or when one window holds it once
        // with a scope and once without.
        doubled += list.size() == 2;
        for (const auto& e : list) {
            EXPECT_FALSE(e.remote_url) << name;
            EXPECT_TRUE(e.webviews.empty()) << name;
            ASSERT_EQ(e.windows.size(), 1u) << name;
            EXPECT_TRUE(e.windows[0] == "main" || e.windows[0] == "desktop-companion") << name;
            // The opener command has one entry with key 1 and one without a key, and both satisfy
            // this: true equals true, false equals false. A key on another command, or a different
            // key here, compares true with false and fails.
            EXPECT_EQ(e.scope_key.has_value(), name == "opener:open_url" && e.scope_key == 1u)
                << name;
        }
    }
    // 46 application commands and the 111 shell commands counted by role further down.
    EXPECT_EQ(table.allowed.size(), 157u);
    // 157 names, 13 of which have a second entry: 157 + 13 = 170.
    EXPECT_EQ(entries, 170u);
    // The 10 application commands shared by both windows, event:listen, event:unlisten, and
    // opener:open_url with its scoped and unscoped entry.
    EXPECT_EQ(doubled, 13u);

    ASSERT_EQ(table.command_scopes.size(), 1u);
    // The key is the number that an entry's scope_key refers to, so these URLs count just for
    // admissions that include that entry.
    const auto& scope1 = table.command_scopes.at(1);
    // The parentheses around the vector keep the commas inside its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(
        scope1.allow,
        (std::vector<nlohmann::json>{
            {{"url", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}},
            {{"url", "app-settings:"}}}));
    EXPECT_TRUE(scope1.deny.empty());
    ASSERT_EQ(table.global_scopes.size(), 1u);
    // Global scopes are keyed by the part of a command name before the colon and need no scope
    // key.
    const auto& global = table.global_scopes.at("opener");
    EXPECT_EQ(global.allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}},
                                                         {{"url", "tel:*"}},
                                                         {{"url", "http://*"}},
                                                         {{"url", "https://*"}}}));
    EXPECT_TRUE(global.deny.empty());
}

// Every application command x both windows (and an unknown label, and a label differing in case)
// x the application's own page, a remote page and a sub-frame.
TEST(AccessMatrix, AdmitsExactlyTheGrantedWindowOnTheApplicationsOwnTopFrame) {
    // Guards the hand-written sets. Together with the membership check below it forces a new
    // command to be assigned to a window before this test can pass.
    ASSERT_EQ(main_only.size() + both.size() + companion_only.size(), 46u);
    auto auth = authority();
    // admits speaks of the page alone; whether the window holds the command is worked out
    // separately, and a call needs both.
    struct Page {
        const char* what;
        std::string url;
        bool top;
        bool admits;
    };
    const Page pages[] = {
        {"own page", app_origin + "/index.html", true, true},
        {"own page, other path", app_origin + "/companion?x=1#y", true, true},
        {"remote page", "https://example.com/index.html", true, false},
        {"look-alike host", "orvel://app.example.com/", true, false},
        {"user-info trick", "orvel://app@example.com/", true, false},
        {"another scheme", "http://app/index.html", true, false},
        {"sub-frame of the own page", app_origin + "/index.html", false, false},
        {"empty URL", "", true, false},
    };
    for (const auto& command : cd::command_table()) {
        std::string name(command.name);
        ASSERT_TRUE(main_only.contains(name) || both.contains(name) ||
                    companion_only.contains(name))
            << name;
        // The last three labels hold no grant: an unknown window, a label in different letter
        // case, and an empty one. For them granted stays false on each page.
        for (const std::string window : {"main", "desktop-companion", "settings", "Main", ""}) {
            bool granted =
                (window == "main" && (main_only.contains(name) || both.contains(name))) ||
                (window == "desktop-companion" &&
                 (companion_only.contains(name) || both.contains(name)));
            for (const auto& page : pages) {
                // The equality works in both directions, so a grant that is missing fails just
                // like one that is too wide.
                auto admission = auth.admit(name, from(window, page.url, page.top));
                EXPECT_EQ(admission.has_value(), granted && page.admits)
                    << name << " from '" << window << "' on " << page.what;
            }
        }
        // Names match exactly, letter case included.
        std::string upper = name;
        // The cast avoids narrowing, as toupper returns an int. The command names start with a
        // lower-case letter, so this does change the name.
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        EXPECT_FALSE(auth.admit(upper, from("main")));
        EXPECT_FALSE(auth.admit(name + " ", from("main")));
    }
}

TEST(AccessMatrix, AWebViewLabelNeverAdmitsOnItsOwn) {
    auto auth = authority();
    // The window label comes first and the web view label second. A web view called main inside
    // another window gets nothing, while the main window is admitted whatever its web view is
    // called.
    EXPECT_FALSE(auth.admit("app_lock_lock", {"settings", "main", app_origin + "/", true}));
    EXPECT_TRUE(auth.admit("app_lock_lock", {"main", "other", app_origin + "/", true}));
}

TEST(AccessMatrix, ShellCommandsAreGrantedByRole) {
    // A group of shell commands with the answer expected for each of the two windows.
    struct Role {
        std::vector<std::string> commands;
        bool main;
        bool companion;
    };
    // Collects the names from the table itself, so a command that vanished from the table would
    // vanish from the expectation too. The sizes below are what catches that.
    auto area = [](const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& [name, _] : cfg::resolved_access().allowed)
            if (name.starts_with(prefix)) out.push_back(name);
        return out;
    };
    // Takes the list by value, so the erase works on a copy.
    auto without = [](std::vector<std::string> v, const std::string& name) {
        std::erase(v, name);
        return v;
    };
    const Role roles[] = {
        {area("app:"), true, false},
        {{"event:listen", "event:unlisten"}, true, true},
        {{"event:emit", "event:emit_to"}, true, false},
        {area("image:"), true, false},
        {area("menu:"), true, false},
        {area("path:"), true, false},
        {area("resources:"), true, false},
        {area("tray:"), true, false},
        {area("webview:"), true, false},
        {without(area("window:"), "window:start_dragging"), true, false},
        {{"window:start_dragging"}, false, true},
        {area("notification:"), true, false},
        {{"opener:open_url", "opener:reveal_item_in_dir"}, true, false},
    };
    // Runs parallel to roles, index by index: a role added, removed or moved there needs the same
    // change here.
    const std::size_t sizes[] = {8, 2, 2, 5, 22, 8, 1, 12, 4, 28, 1, 16, 2};
    auto auth = authority();
    std::size_t total = 0;
    for (std::size_t i = 0; i < std::size(roles); ++i) {
        EXPECT_EQ(roles[i].commands.size(), sizes[i]) << "role " << i;
        total += roles[i].commands.size();
        for (const auto& name : roles[i].commands) {
            EXPECT_EQ(auth.admit(name, from("main")).has_value(), roles[i].main) << name;
            EXPECT_EQ(auth.admit(name, from("desktop-companion")).has_value(), roles[i].companion)
                << name;
            // A remote page is refused even for the main window, which holds nearly all of these
            // commands on its own page.
            EXPECT_FALSE(auth.admit(name, from("main", "https://example.com/"))) << name;
        }
    }
    // Together with the 46 application commands this gives the 157 names of the resolved table.
    EXPECT_EQ(total, 111u);
    // Not in the table: dialogs, child processes, opening a path, changing a window or web view.
    for (auto name : {"dialog:open", "dialog:save", "dialog:message", "dialog:ask",
                      "dialog:confirm", "process:spawn", "process:kill", "opener:open_path",
                      "window:show", "window:hide", "window:close", "window:set_position",
                      "window:set_focus", "webview:navigate", "unknown:command"}) {
        EXPECT_FALSE(auth.admit(name, from("main"))) << name;
        EXPECT_FALSE(auth.admit(name, from("desktop-companion"))) << name;
    }
}

TEST(UrlScopes, OpenerAdmitsOnlyItsScopedAndDefaultUrls) {
    auto auth = authority();
    auto admission = auth.admit(cfg::open_url_command, from("main"));
    ASSERT_TRUE(admission);
    // One entry brings command scope 1, the other has no scope key. url_allowed works from these
    // entries, so the admission has to be kept and passed on.
    EXPECT_EQ(admission->entries.size(), 2u);
    EXPECT_FALSE(auth.admit(cfg::open_url_command, from("desktop-companion")));
    struct Case {
        std::string url;
        bool opens;
    };
    const Case cases[] = {
        {"app-settings:", true},
        {"app-settings:x", false},
        {"app-settings", false},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", true},
        {"x-apple.systempreferences:com.apple.preference.security#Privacy_Microphone", true},
        {"x-apple.systempreferences:com.apple.preference.securityéPrivacy_Microphone", true},
        {"x-apple.systempreferences:com.apple.preference.securityPrivacy_Microphone", false},
        {"x-apple.systempreferences:com.apple.preference.security??Privacy_Microphone", false},
        {"mailto:someone@example.com", true},
        {"tel:+4930123", true},
        {"http://example.com/a/b?c", true},
        {"https://example.com/", true},
        {"https://", true},
        {"HTTPS://example.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth.url_allowed(cfg::open_url_command, *admission, c.url), c.opens) << c.url;

    // Only the unscoped entry: the global scope alone applies.
    cfg::Admission unscoped;
    for (const auto& e : admission->entries)
        if (!e.scope_key) unscoped.entries.push_back(e);
    // This URL is granted by command scope 1 alone, so leaving out the scoped entry takes it away.
    EXPECT_FALSE(auth.url_allowed(cfg::open_url_command, unscoped, "app-settings:"));
    EXPECT_TRUE(auth.url_allowed(cfg::open_url_command, unscoped, "https://example.com/"));
}

TEST(UrlScopes, DenyValuesWinOverAllowValues) {
    // auto makes a copy, so the added deny value does not reach the shared built-in table.
    auto table = cfg::resolved_access();
    table.command_scopes[1].deny.push_back({{"url", "https://blocked.example/*"}});
    cfg::AccessAuthority auth(table, {app_origin});
    auto admission = auth.admit(cfg::open_url_command, from("main"));
    ASSERT_TRUE(admission);
    EXPECT_FALSE(auth.url_allowed(cfg::open_url_command, *admission, "https://blocked.example/x"));
    EXPECT_TRUE(auth.url_allowed(cfg::open_url_command, *admission, "https://open.example/x"));
}

TEST(Wildcards, MatchTheWholeTextCaseSensitively) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The star spans slashes and may match nothing, while the question mark needs one character.
    // The é in the sixth-last group of literals is the two bytes C3 A9 and counts as one. Its
    // string is split because c is a hex digit: written in one piece, the escape would read on
    // into it. The patterns with two stars need the matcher to try later positions, and axbyd
    // fails on its last letter.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"*", "", true},
        {"a*c", "a/b/c", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c",
         "a\xC3\xA9"
         "c",
         true},
        {"*b*", "aabaa", true},
        {"a*b*c", "axbyc", true},
        {"a*b*c", "axbyd", false},
        {"", "", true},
        {"", "x", false},
        {"**", "anything", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cfg::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(ResolveAccess, FailsOnAnUnknownOrMalformedPermission) {
    auto manifests = cfg::permission_manifests();
    auto caps = cfg::capabilities();
    // Well formed, but no manifest defines it. Resolving fails as a whole and does not skip the
    // grant.
    caps[1].permissions.push_back({"allow-orvel-backup", {}});
    EXPECT_FALSE(cfg::resolve_access(caps, manifests));
    // A fresh copy, so the previous fault cannot be what makes the next call fail.
    caps = cfg::capabilities();
    // The same identifier in lower case exists; upper-case letters make it malformed.
    caps[0].permissions.push_back({"Allow-App-Lock-Status", {}});
    EXPECT_FALSE(cfg::resolve_access(caps, manifests));
    caps = cfg::capabilities();
    // The space is the fault this time, in the name of the capability and not in a permission.
    caps[0].identifier = "orvel main";
    EXPECT_FALSE(cfg::resolve_access(caps, manifests));
}

TEST(ResolveAccess, ADenyGrantRefusesTheCommandForEveryWindow) {
    auto caps = cfg::capabilities();
    // The deny goes into the companion's capability alone, yet the main window loses the command
    // too. Both windows still hold the allow grant, so this also shows that deny wins.
    caps[1].permissions.push_back({cfg::deny_permission_id("app_lock_status"), {}});
    auto table = cfg::resolve_access(caps, cfg::permission_manifests());
    ASSERT_TRUE(table);
    cfg::AccessAuthority auth(*table, {app_origin});
    EXPECT_FALSE(auth.admit("app_lock_status", from("main")));
    EXPECT_FALSE(auth.admit("app_lock_status", from("desktop-companion")));
    // Another command of the same capability still works: the deny reaches just the command it
    // names.
    EXPECT_TRUE(auth.admit("orvel_sidecar_info", from("desktop-companion")));
}

TEST(ResolveAccess, ARemoteEntryFitsOnlyAMatchingRemotePage) {
    auto caps = cfg::capabilities();
    // Without local, the capability no longer fits the application's own page; the remote patterns
    // are then its one way in.
    caps[1].local = false;
    caps[1].remote = std::vector<std::string>{"https://trusted.example/*"};
    auto table = cfg::resolve_access(caps, cfg::permission_manifests());
    ASSERT_TRUE(table);
    cfg::AccessAuthority auth(*table, {app_origin});
    EXPECT_TRUE(
        auth.admit("app_lock_status", from("desktop-companion", "https://trusted.example/a")));
    EXPECT_FALSE(
        auth.admit("app_lock_status", from("desktop-companion", "https://other.example/a")));
    // The window is the right one and the page is the application's own, but the entry now asks
    // for a matching remote page.
    EXPECT_FALSE(auth.admit("app_lock_status", from("desktop-companion")));
}
