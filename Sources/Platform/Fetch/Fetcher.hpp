#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform {

// A web address read by the same rules the fetcher uses: a scheme, and a host when the address has one.
struct WebAddress {
    std::string text;   // the address as written back by the parser
    std::string scheme; // lower case
    std::string host;   // lower case; empty when the address has none
    // A file address ("file:///...") gives its path.
    std::optional<std::string> filePath;

    // None when the text does not parse as an address with a scheme.
    static std::optional<WebAddress> parse(const std::string& text);
    // The file address of an absolute path.
    static WebAddress file(const std::string& path);
};

// One plain GET.
struct FetchRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Longest wait for the connection and, once connected, between two pieces of the answer.
    Duration idleTimeout = seconds(15);
    // Longest time for the whole exchange.
    Duration totalTimeout = seconds(20);
    // The most bytes of body kept; a longer body is cut after one byte more, so the caller can tell.
    std::size_t maxBytes = 1 << 20;
};

struct FetchAnswer {
    // The exchange failed (no answer, or a broken one): what went wrong, in words; no status then.
    std::optional<std::string> error;
    // The server's HTTP status.
    long status = 0;
    Bytes body;
    // The body was longer than `maxBytes`: `body` holds its first maxBytes + 1 bytes.
    bool cutShort = false;
};

// Fetches from the web. `get` blocks: it runs on a background queue, never on the main thread. Each call
// makes its own connection and keeps nothing (no cookies, no cache) after it.
class Fetcher {
public:
    virtual ~Fetcher() = default;
    virtual FetchAnswer get(const FetchRequest& request) = 0;
};

// The real fetcher: libcurl over HTTP and HTTPS only, TLS peers verified against the system's certificates,
// redirects followed (never from HTTPS to plain HTTP).
std::shared_ptr<Fetcher> makeWebFetcher();

} // namespace quorvane::platform
