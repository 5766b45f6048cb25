/*
 * Tests the web fetcher over real sockets against a small server in the same process, and the
 * parsing of web addresses. The server answers from a fixed table on its own thread and stores the
 * head of each request, so a test can check both what came back and what was sent. Transport
 * failures appear in `error`, while any HTTP status, even 503, counts as an answer.
 */
#include "Platform/Fetch/Fetcher.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace quorvane::platform {
namespace {

// A small HTTP/1.1 server on 127.0.0.1 in this process: it keeps each request's head and answers by path.
class LocalWebServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // Each header needs its own line end, because the blank line that closes the head follows
        // directly.
        std::string extraHeaders;
    };

    explicit LocalWebServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one and
        // `getsockname` tells which. Test runs side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0)
            ADD_FAILURE() << "the test's web server could not listen";
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the listener and port are set and every member is constructed.
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalWebServer() {
        // The flag is set first, then the shutdown wakes the thread from `accept4`, which fails
        // and ends the loop. The descriptor is closed only after the join, so its number cannot be
        // reused while the thread still has it.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    // Gives a copy made under the lock, as the server thread may be adding to the list.
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    // Handles one connection at a time: read the head, record it, look up the path, reply and
    // close.
    void serve() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::string head;
            char buffer[4096];
            // A head may arrive in several pieces, so reading goes on until the blank line or
            // until the client stops.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, std::size_t(n));
                // A TLS greeting (a handshake record) is not HTTP: the connection is closed at once.
                if (head[0] == '\x16') break;
            }
            if (!head.empty() && head[0] == '\x16') {
                ::close(connection);
                // Skipped before the recording step, so `heads()` holds no TLS greetings.
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            // The path lies between the first two spaces. In "GET /v.json HTTP/1.1" these are at 3
            // and 11, so 11 - 3 - 1 = 7 characters are taken from position 4.
            const auto start = head.find(' ');
            const auto end = head.find(' ', start + 1);
            const std::string path =
                start == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
            const auto found = replies_.find(path);
            const Reply reply = found == replies_.end() ? Reply{404, "nothing here", ""} : found->second;
            const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                                    " Whatever\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                    "\r\nConnection: close\r\n" + reply.extraHeaders + "\r\n" + reply.body;
            std::size_t sent = 0;
            while (sent < out.size()) {
                // A send may take only part of the data. MSG_NOSIGNAL turns a client that has hung
                // up, as one may after reaching its size cap, into an error return; otherwise
                // SIGPIPE would end the test process.
                const ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            ::shutdown(connection, SHUT_WR);
            // Reads until the client closes. Closing with unread input can reset the connection,
            // and the client could then lose the end of the reply.
            while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(connection);
        }
    }

    std::map<std::string, Reply> replies_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

FetchRequest feedRequest(std::string url) {
    FetchRequest r;
    r.url = std::move(url);
    r.headers = {{"User-Agent", "Quorvane"}, {"Accept", "application/json"}};
    // The size cap that the "/big" and "/exact" replies are measured against.
    r.maxBytes = 65536;
    return r;
}

TEST(FetcherNetwork, SendsItsHeadersAndGivesTheBodyAndStatus) {
    LocalWebServer server({{"/v.json", {200, R"({"mac":{"version":"1.1"}})", ""}},
                           {"/gone", {503, "busy", ""}},
                           {"/big", {200, std::string(100000, 'x'), ""}},
                           {"/exact", {200, std::string(65536, 'y'), ""}},
                           {"/moved", {301, "", "Location: /v.json\r\n"}}});
    const auto fetcher = makeWebFetcher();

    const auto ok = fetcher->get(feedRequest(server.url("/v.json")));
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(std::string(ok.body.begin(), ok.body.end()), R"({"mac":{"version":"1.1"}})");
    // The server records the head before it replies, so the entry is there as soon as `get`
    // returns.
    ASSERT_EQ(server.heads().size(), 1u);
    const std::string head = server.heads()[0];
    // `rfind` from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(head.rfind("GET /v.json HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Quorvane\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;

    const auto gone = fetcher->get(feedRequest(server.url("/gone")));
    EXPECT_FALSE(gone.error);
    EXPECT_EQ(gone.status, 503);

    // Past the cap the body is cut one byte over, and the status still counts.
    const auto big = fetcher->get(feedRequest(server.url("/big")));
    EXPECT_FALSE(big.error);
    EXPECT_EQ(big.status, 200);
    EXPECT_TRUE(big.cutShort);
    EXPECT_EQ(big.body.size(), 65537u);
    const auto exact = fetcher->get(feedRequest(server.url("/exact")));
    // A body of exactly 65536 bytes fits the cap. The one extra byte read for "/big" is what tells
    // a full body from a cut one.
    EXPECT_FALSE(exact.cutShort);
    EXPECT_EQ(exact.body.size(), 65536u);

    const auto moved = fetcher->get(feedRequest(server.url("/moved")));
    // The redirect is followed: the result is the 200 and the 25 bytes of "/v.json", not the 301.
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body.size(), 25u);
}

TEST(FetcherNetwork, NoAnswerIsAnErrorInWords) {
    int port = 0;
    {
        LocalWebServer closed({});
        // Leaving the block stops the server, so the port was just in use but now has no listener.
        port = closed.port();
    }
    const auto fetcher = makeWebFetcher();
    const auto refused = fetcher->get(feedRequest("http://127.0.0.1:" + std::to_string(port) + "/v.json"));
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(refused.error->empty());
    EXPECT_EQ(refused.status, 0);

    // A server that does not speak TLS is not taken for one.
    LocalWebServer plain({{"/v.json", {200, "{}", ""}}});
    const auto tls =
        fetcher->get(feedRequest("https://127.0.0.1:" + std::to_string(plain.port()) + "/v.json"));
    // The server closes on the first byte of the TLS greeting, so the handshake cannot finish.
    EXPECT_TRUE(tls.error);

    // Only the web's own schemes are fetched.
    const auto file = fetcher->get(feedRequest("file:///etc/os-release"));
    EXPECT_TRUE(file.error);
}

TEST(WebAddress, ReadsSchemeHostAndFilePaths) {
    const auto a = WebAddress::parse("HTTPS://User@Quorvane.App:8443/x?y#z");
    ASSERT_TRUE(a);
    // Scheme and host come out in lower case, and the host carries neither the user name nor the
    // port.
    EXPECT_EQ(a->scheme, "https");
    EXPECT_EQ(a->host, "quorvane.app");
    EXPECT_FALSE(a->filePath);
    EXPECT_FALSE(WebAddress::parse("no scheme here"));
    EXPECT_FALSE(WebAddress::parse("quorvane.app/download"));
    EXPECT_FALSE(WebAddress::parse(""));
    const auto f = WebAddress::file("/tmp/a feed.json");
    EXPECT_EQ(f.filePath, "/tmp/a feed.json");
    // The path contains a space, so the address text has to give it back unchanged when parsed.
    EXPECT_EQ(WebAddress::parse(f.text)->filePath, "/tmp/a feed.json");
}

} // namespace
} // namespace quorvane::platform
