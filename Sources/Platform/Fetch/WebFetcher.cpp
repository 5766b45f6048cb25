/*
 * Performs blocking HTTP GETs with libcurl and parses or builds web addresses with the same
 * library's URL functions. Each fetch sets up its own curl handle, lets curl push the body through
 * a callback that enforces the size cap, then turns curl's result into either a status with a body
 * or an error text. Fetches share only the one-time library setup.
 */
#include "Platform/Fetch/Fetcher.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace quorvane::platform {

namespace {

// Concurrent first fetches wait here until the single setup has finished.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes ASCII letters only, whatever the locale: 'H' (72) becomes 'h' (104), and bytes above 127
// pass unchanged.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    // Copies curl's string so that it can be freed here; a part that is absent or cannot be read
    // gives none.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

struct Body {
    Bytes bytes;
    std::size_t max = 0;
    bool cut = false;
};

// Called by curl for each piece of the body. Returning fewer bytes than were offered makes curl
// stop with CURLE_WRITE_ERROR, which get recognises through the cut flag.
std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    const std::size_t n = size * count;
    // With max 10 and 8 bytes held, room is 3: a piece of 5 adds 3, making 11, and the transfer is
    // cut. A body of exactly 10 is not cut.
    const std::size_t room = body.max + 1 - std::min(body.bytes.size(), body.max + 1);
    body.bytes.insert(body.bytes.end(), data, data + std::min(n, room));
    if (body.bytes.size() > body.max) {
        // One byte over the cap tells the caller the body was longer; the rest is not read.
        body.cut = true;
        return 0;
    }
    return n;
}

long milliseconds(Duration d) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class WebFetcher final : public Fetcher {
public:
    FetchAnswer get(const FetchRequest& request) override {
        globalInit();
        FetchAnswer answer;
        CURL* curl = curl_easy_init();
        if (!curl) {
            answer.error = "the web library could not start";
            return answer;
        }
        char problem[CURL_ERROR_SIZE] = {};
        Body body;
        body.max = request.maxBytes;
        curl_slist* headers = nullptr;
        // curl copies each line into the list, so the temporary string may go; the list itself
        // must last until the transfer is over.
        for (const auto& [name, value] : request.headers)
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        // Lowered first so that "HTTPS:" counts too; rfind from position 0 matches only at the
        // start.
        const bool secure = lower(request.url).rfind("https:", 0) == 0;

        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // The cookie engine stays off (no cookie file or jar is named), and nothing is cached.
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.idleTimeout));
        // Gives up when less than 1 byte per second arrives for this long. The option takes whole
        // seconds and 0 would switch it off, so 400 ms becomes 1 while 15 s stays 15.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(
            curl, CURLOPT_LOW_SPEED_TIME,
            std::max(1L,
                     long(std::chrono::duration_cast<std::chrono::seconds>(request.idleTimeout).count())));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(request.totalTimeout));
        // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, problem);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // A write error caused by the size cap is a success with a shortened body, provided a
        // status arrived; other failures give an error and leave the status 0.
        if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && body.cut && status != 0)) {
            answer.status = status;
            answer.body = std::move(body.bytes);
            answer.cutShort = body.cut;
        } else {
            // curl does not fill the buffer for every failure, so an empty one falls back to the
            // general text for the code.
            answer.error = problem[0] ? std::string(problem) : std::string(curl_easy_strerror(result));
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return answer;
    }
};

} // namespace

std::optional<WebAddress> WebAddress::parse(const std::string& text) {
    UrlHandle handle;
    if (!handle.url) return std::nullopt;
    // Any scheme is read (the caller judges it); no scheme is guessed for a bare name.
    if (curl_url_set(handle.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    WebAddress out;
    out.text = handle.part(CURLUPART_URL).value_or(text);
    out.scheme = lower(handle.part(CURLUPART_SCHEME).value_or(""));
    if (out.scheme.empty()) return std::nullopt;
    out.host = lower(handle.part(CURLUPART_HOST).value_or(""));
    if (out.scheme == "file") out.filePath = handle.part(CURLUPART_PATH, CURLU_URLDECODE);
    return out;
}

WebAddress WebAddress::file(const std::string& path) {
    WebAddress out;
    out.scheme = "file";
    out.filePath = path;
    UrlHandle handle;
    if (handle.url && curl_url_set(handle.url, CURLUPART_SCHEME, "file", 0) == CURLUE_OK &&
        curl_url_set(handle.url, CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) == CURLUE_OK)
        out.text = handle.part(CURLUPART_URL).value_or("file://" + path);
    else
        out.text = "file://" + path;
    return out;
}

std::shared_ptr<Fetcher> makeWebFetcher() {
    return std::make_shared<WebFetcher>();
}

} // namespace quorvane::platform
