#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "orvel/shell/shell.hpp"

namespace orvel::shell {

// The bridge's page script for one web view; `origins` are the local origins.
std::string bridge_script(std::string_view token, const std::vector<std::string>& origins);
// The script that hands one event to a page's listeners.
std::string event_script(std::string_view event, const Json& payload);

// A message from the page: {"t": token, "c": command, "a": args} or {..., "r": base64 bytes}.
struct BridgeMessage {
    std::string token;
    std::string command;
    Payload payload;
};
// Refuses anything malformed or larger than the bound.
std::expected<BridgeMessage, Error> parse_bridge_message(std::string_view text);
inline constexpr std::size_t kMaxBridgeMessage = 64u << 20;

// The envelope the page's promise settles from.
std::string reply_envelope(bool ok, const Json& value);

}  // namespace orvel::shell
