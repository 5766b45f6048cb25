/*
 * Runs the tailscale command-line tool as a child process, reads its JSON status report, and finds
 * this machine's Tailscale IPv4 address from the network interfaces without the tool. The DNS name
 * and path questions each start a new child through `run` and pass its output to parsers that work
 * on their arguments alone. No answer is cached, so each such question blocks its caller while the
 * child runs. Failures come back as nullopt or "unknown", and `run` logs why a child failed.
 */
#include "Host/Server/Tailscale.hpp"

#include "Platform/ChildExit.hpp"

#include "Platform/Net.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace quorvane::host {

namespace {

// stat follows symbolic links, so a link to the tool counts. The regular-file test is needed
// because directories can pass X_OK too.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? " " : "") + parts[i];
    return out;
}

// The first bytes as text, broken sequences replaced.
std::string head(const Bytes& bytes, std::size_t most) {
    // The cut may fall inside a character; its leftover bytes are then replaced below like any
    // broken sequence.
    const std::string text(bytes.begin(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(std::min(most, bytes.size())));
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the UTF-8 length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
        // three. A stray continuation byte such as 0x82 matches no case and gets 0.
        const std::size_t length = c < 0x80         ? 1
                                   : (c >> 5) == 6  ? 2
                                   : (c >> 4) == 14 ? 3
                                   : (c >> 3) == 30 ? 4
                                                    : 0;
        bool whole = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole) {
            out.append(text, i, length);
            i += length;
        } else {
            // These bytes are U+FFFD. Moving on by one byte lets the next good character be found,
            // so E2 82 at the end of the text becomes two replacement marks.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::optional<nlohmann::json> object(ByteView bytes) {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded value
    // instead.
    const auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

bool listsAddress(const nlohmann::json& node, const std::string& address) {
    if (!node.is_object()) return false;
    const auto ips = node.find("TailscaleIPs");
    if (ips == node.end() || !ips->is_array()) return false;
    // One entry that is not text rejects the whole list, even when the address is also in it.
    for (const auto& ip : *ips) {
        if (!ip.is_string()) return false;
    }
    for (const auto& ip : *ips)
        if (ip.get<std::string>() == address) return true;
    return false;
}

bool nonEmptyText(const nlohmann::json& node, const char* key) {
    const auto it = node.find(key);
    return it != node.end() && it->is_string() && !it->get<std::string>().empty();
}

} // namespace

std::optional<std::string> Tailscale::cliPath() {
    std::vector<std::string> folders;
    // Empty and relative PATH entries are skipped, as they would depend on the current directory.
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        for (std::string folder; std::getline(list, folder, ':');)
            if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
    }
    folders.push_back("/usr/bin");
    folders.push_back("/usr/local/bin");
    for (const auto& folder : folders) {
        const std::string candidate = folder + "/tailscale";
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<Bytes> Tailscale::run(const std::vector<std::string>& arguments, double timeout) {
    const auto path = cliPath();
    if (!path) return std::nullopt;
    return run(*path, arguments, timeout);
}

std::optional<Bytes> Tailscale::run(const std::string& path, const std::vector<std::string>& arguments,
                                    double timeout) {
    const std::string first = arguments.empty() ? "" : arguments.front();
    // -1 marks an end that was not opened, so the cleanup is right when the first pipe succeeds
    // and the second fails.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of other programs the host starts; a write end held
    // there would delay end of file. The dup2 copies in the child do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        qlog("tailscale " + first + ": could not start " + path + ": " + std::strerror(error));
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // The strings own the text that argv points into, so they must stay unchanged until the spawn.
    // By convention the first argument is the program itself.
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    // An inherited setting is dropped so that the variable appears once, with the value added
    // below.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "TAILSCALE_BE_CLI=", 17) != 0) envText.emplace_back(*e);
    envText.emplace_back("TAILSCALE_BE_CLI=1");
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const platform::ShellSignals shellSignals;
    // posix_spawn returns its error number, so the failure branch reads `spawned` and not errno.
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), &actions, shellSignals.get(), argv.data(), envp.data());
    // The parent must close its write ends after the spawn, or its reads would never reach end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        qlog("tailscale " + first + ": could not start " + path + ": " + std::strerror(spawned));
        return std::nullopt;
    }

    // Both pipes are read together: a tool that fills standard error while we wait on standard output
    // would otherwise block forever.
    Bytes stdoutBytes;
    Bytes stderrBytes;
    // Output past 4 MiB is still read but dropped, so the child does not stall on a full pipe. The
    // size is tested before a chunk is added, so the result can exceed the limit by less than one
    // buffer.
    constexpr std::size_t keepAtMost = 4 << 20;
    // One deadline covers all the reads, and the steady clock keeps changes of the wall clock from
    // moving it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    bool killed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (!killed) ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN. It must still lead to a read, whose 0 closes
            // the end; otherwise the loop would spin.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::uint8_t buffer[8192];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                Bytes& into = i == 0 ? stdoutBytes : stderrBytes;
                if (into.size() < keepAtMost) into.insert(into.end(), buffer, buffer + n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe can keep its place in the
                // array.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    // After a failed poll the child may still be running; killing it lets the wait below finish.
    if (!killed && open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool clean = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (clean) {
        // Empty output with status 0 is returned as empty bytes, not nullopt, so callers must test
        // for both.
        if (stdoutBytes.empty()) qlog("tailscale " + joined(arguments) + ": exit 0 but printed nothing");
        return stdoutBytes;
    }
    // A death by signal is logged the way shells report it: SIGKILL, 9, shows as 137.
    const std::string code = WIFEXITED(status)     ? std::to_string(WEXITSTATUS(status))
                             : WIFSIGNALED(status) ? std::to_string(128 + WTERMSIG(status))
                                                   : "?";
    qlog("tailscale " + joined(arguments) + ": exit " + code + ", stderr: " + head(stderrBytes, 300) +
         " stdout: " + head(stdoutBytes, 200));
    return std::nullopt;
}

std::optional<std::string> Tailscale::dnsName(ByteView statusJson) {
    const auto status = object(statusJson);
    if (!status) return std::nullopt;
    const auto self = status->find("Self");
    if (self == status->end() || !self->is_object()) return std::nullopt;
    const auto name = self->find("DNSName");
    if (name == self->end() || !name->is_string()) return std::nullopt;
    std::string text = name->get<std::string>();
    // The report may give a fully qualified name: "box.example." becomes "box.example", while "."
    // alone becomes empty and gives nullopt.
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

std::string Tailscale::pathKind(ByteView statusJson, const std::string& address) {
    const auto status = object(statusJson);
    if (!status) return "unknown";
    if (const auto self = status->find("Self"); self != status->end() && listsAddress(*self, address))
        return "local";
    const auto peers = status->find("Peer");
    if (peers == status->end() || !peers->is_object()) return "unknown";
    // The loop visits the object's values, not its keys. The first peer listing the address
    // decides, and a current address wins over a relay when both are present.
    for (const auto& peer : *peers) {
        if (!listsAddress(peer, address)) continue;
        if (nonEmptyText(peer, "CurAddr")) return "direct";
        if (nonEmptyText(peer, "Relay")) return "relayed";
        return "unknown";
    }
    return "unknown";
}

std::optional<std::string> Tailscale::selfDNSName() {
    const auto output = run({"status", "--json"}, statusSeconds);
    if (!output || output->empty()) return std::nullopt;
    return dnsName(*output);
}

std::string Tailscale::pathKind(const std::string& address) {
    const auto output = run({"status", "--json"}, statusSeconds);
    if (!output) return "unknown";
    return pathKind(*output, address);
}

bool Tailscale::isTailscaleIPv4(const std::string& dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, dotted.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 22) == 0x191;
}

std::optional<std::string> Tailscale::ipv4Address() {
    const auto addresses = platform::net::interfaceAddresses();
    if (!addresses) return std::nullopt;
    // The first matching interface that is up wins, in the order the platform lists them.
    for (const auto& entry : *addresses)
        if (entry.family == AF_INET && entry.up && isTailscaleIPv4(entry.text)) return entry.text;
    return std::nullopt;
}

} // namespace quorvane::host
