/*
 * Checks what the host takes from the Tailscale command line tool: the JSON status report, the
 * IPv4 range, and the running of the tool itself. The first tests hand report text straight to the
 * parsers, with no process involved. The TailscaleRun tests put a shell script named tailscale
 * first on PATH and go through the whole way, from finding the tool to reading its answer. PATH
 * belongs to the whole process, so the fixture sets it before each test and puts it back after,
 * and a script has to be written before the call that runs it.
 */
#include "Host/Server/Tailscale.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace quorvane::host {
namespace {

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(Tailscale, DNSNameFromTheStatusReport) {
    EXPECT_EQ(Tailscale::dnsName(bytes(R"({"Self":{"DNSName":"studio.tail1.ts.net."}})")),
              "studio.tail1.ts.net");
    EXPECT_EQ(Tailscale::dnsName(bytes(R"({"Self":{"DNSName":"studio.tail1.ts.net"}})")),
              "studio.tail1.ts.net");
    // A lone dot is an empty name once its trailing dot is dropped. A wrong type at either level
    // and text that is not JSON must give nothing too, not throw.
    for (const char* bad : {R"({"Self":{"DNSName":""}})", R"({"Self":{"DNSName":"."}})",
                            R"({"Self":{"DNSName":7}})", R"({"Self":[]})", R"([1])", "not json", ""})
        EXPECT_EQ(Tailscale::dnsName(bytes(bad)), std::nullopt) << bad;
}

TEST(Tailscale, PathKindOfAPeer) {
    const std::string report = R"({
        "Self": {"TailscaleIPs": ["100.64.0.1", "fd7a:115c:a1e0::1"]},
        "Peer": {
            "a": {"TailscaleIPs": ["100.64.0.2"], "CurAddr": "192.168.1.5:41641", "Relay": "fra"},
            "b": {"TailscaleIPs": ["100.64.0.3"], "CurAddr": "", "Relay": "fra"},
            "c": {"TailscaleIPs": ["100.64.0.4"]},
            "d": {"TailscaleIPs": ["100.64.0.5", 7], "CurAddr": "x"},
            "e": "odd"
        }})";
    // The machine's own addresses are local; a peer with a CurAddr is direct even though it names
    // a relay as well, and an empty CurAddr with a relay is relayed. Addresses are compared as
    // text, so the upper-case form of an own address is not found.
    for (const auto& [address, kind] :
         std::vector<std::pair<std::string, std::string>>{{"100.64.0.1", "local"},
                                                          {"fd7a:115c:a1e0::1", "local"},
                                                          {"100.64.0.2", "direct"},
                                                          {"100.64.0.3", "relayed"},
                                                          {"100.64.0.4", "unknown"},
                                                          {"100.64.0.5", "unknown"},
                                                          {"FD7A:115C:A1E0::1", "unknown"},
                                                          {"100.64.0.99", "unknown"}})
        EXPECT_EQ(Tailscale::pathKind(bytes(report), address), kind) << address;
    EXPECT_EQ(Tailscale::pathKind(bytes("[]"), "100.64.0.1"), "unknown");
}

TEST(Tailscale, TailscaleIPv4Range) {
    EXPECT_TRUE(Tailscale::isTailscaleIPv4("100.64.0.0"));
    EXPECT_TRUE(Tailscale::isTailscaleIPv4("100.127.255.255"));
    EXPECT_FALSE(Tailscale::isTailscaleIPv4("100.128.0.1"));
    EXPECT_FALSE(Tailscale::isTailscaleIPv4("100.63.255.255"));
    EXPECT_FALSE(Tailscale::isTailscaleIPv4("fd7a:115c:a1e0::1"));
}

// A stand-in tool on PATH.
class TailscaleRun : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    // A std::string must not be built from a null pointer, so an unset PATH is kept as empty.
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The folder goes in front so the script wins over an installed tool; the rest stays because
    // the scripts need head, tr and sleep.
    void SetUp() override { ::setenv("PATH", (folder.path().string() + ":" + savedPath).c_str(), 1); }
    void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }
    void tool(const std::string& script) {
        const auto path = folder / "tailscale";
        // The temporary stream closes at the end of this statement, so the script is fully written
        // before it can be run. A second call in the same test replaces the first script.
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
    }
};

TEST_F(TailscaleRun, ReadsTheToolThatFloodsStandardError) {
    // Far more on standard error than a pipe holds, before anything on standard output.
    tool("head -c 2000000 /dev/zero | tr '\\0' x >&2\n"
         "printf '{\"Self\":{\"DNSName\":\"studio.ts.net.\",\"Env\":\"%s\",\"Args\":\"%s %s\"}}' "
         "\"$TAILSCALE_BE_CLI\" \"$1\" \"$2\"");
    ASSERT_EQ(Tailscale::cliPath(), (folder / "tailscale").string());
    // The script cannot finish its flood unless someone reads it, so a run that waited on standard
    // output alone would stall until the 20 second limit.
    const auto output = Tailscale::run({"status", "--json"}, 20);
    ASSERT_TRUE(output);
    const std::string text(output->begin(), output->end());
    EXPECT_NE(text.find("\"Env\":\"1\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Args\":\"status --json\""), std::string::npos) << text;
    // The script answers any arguments with the same report, so this goes from running the tool to
    // the name without its dot.
    EXPECT_EQ(Tailscale::selfDNSName(), "studio.ts.net");
}

TEST_F(TailscaleRun, FailuresAndHangsGiveNothing) {
    tool("echo oops >&2; exit 3");
    EXPECT_EQ(Tailscale::run({"status"}, 20), std::nullopt);
    EXPECT_EQ(Tailscale::pathKind("100.64.0.2"), "unknown");

    // Success without output is an empty result, not a missing one; only the parsing after it
    // finds no name.
    tool("exit 0");
    EXPECT_EQ(Tailscale::run({"status"}, 20), Bytes{});
    EXPECT_EQ(Tailscale::selfDNSName(), std::nullopt);

    // A hung tool is killed at the limit, not waited out (its sleep outlasts the test's own time limit): once
    // run returns it is gone, killed and reaped. (On a busy machine the limit may come before the tool has
    // said its pid; then there is nothing left to look for.)
    const auto pidFile = folder / "pid";
    // With exec the sleep takes over the shell's pid, so the pid in the file is that of the
    // process to be killed.
    tool("echo $$ >" + pidFile.string() + "; exec sleep 1000");
    EXPECT_EQ(Tailscale::run({"status"}, 0.2), std::nullopt);
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // The pid stays 0 when nothing could be read, and kill with 0 would ask about the test's own
    // process group.
    if (pid > 0) {
        // Signal 0 only asks whether the process exists. One that was killed but not reaped still
        // does, so ESRCH shows that both were done.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

} // namespace
} // namespace quorvane::host
