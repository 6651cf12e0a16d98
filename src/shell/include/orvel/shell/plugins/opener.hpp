#pragma once
// The opener plug-in: URLs to the desktop's default handler, files shown in their folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "orvel/shell/shell.hpp"

namespace orvel::shell::plugins {

// Hands `url` (with a scheme) to its default handler, e.g. the browser or the mail program.
// Blocks briefly while the handler is started; call it off the loop.
std::expected<void, Error> open_url(std::string_view url);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1.ShowItems), else opens
// its parent folder. A path that does not exist is an error. Waits for the answer; call it off
// the loop.
std::expected<void, Error> reveal_item_in_dir(const std::filesystem::path& path);

// Decides whether a page may open `url`: the scopes the access table granted the call are in
// `invocation.grant`. Deny values come first, then allow values.
using UrlScopeCheck = std::function<bool(const Invocation& invocation, std::string_view url)>;

// The usual check over the granted scopes: values of the form {"url": pattern}; a URL matching a
// deny value is refused, else one matching an allow value is admitted, else it is refused.
// `matches(pattern, url)` is the access table's pattern match.
UrlScopeCheck url_scope_check(
    std::function<bool(std::string_view pattern, std::string_view url)> matches);

struct OpenerOptions {
    UrlScopeCheck url_allowed;  // none: pages may open no URL
};

// Plug-in "opener". Page commands: "open_url" {url} (checked by `url_allowed`),
// "reveal_item_in_dir" {path}; "open_path" is always refused. Page script: __ORVEL__.opener.
std::unique_ptr<Plugin> opener_plugin(OpenerOptions options = {});

}  // namespace orvel::shell::plugins
