#pragma once

#include "Platform/Log.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The process's plain-text log: "HH:mm:ss.SSS", two spaces, the text, a line feed; appended to the open
// file (if any) and echoed to standard output. Control characters in a text are escaped ("\n", "\x1b"),
// so a name that came from a peer cannot forge further lines. A file that reaches `rotateAt` bytes becomes
// "<name>.1" (replacing the one before) and a new file starts, so no flood can fill the disk.
class FileLog {
public:
    static constexpr std::uintmax_t defaultRotateAt = 16 * 1024 * 1024;

    static FileLog& shared();

    explicit FileLog(std::uintmax_t rotateAt = defaultRotateAt) : rotateAt_(rotateAt) {}
    ~FileLog();
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    // Directs later lines to this file, creating it and its folders when missing; appends to an existing
    // file.
    void open(const std::filesystem::path& path);
    void write(std::string_view text);
    std::optional<std::filesystem::path> path() const;
    // Whether lines are echoed to standard output (on by default).
    void setEcho(bool on);

    // The line as written: stamp, two spaces, the escaped text, a line feed.
    static std::string line(std::string_view stamp, std::string_view text);
    static std::string escaped(std::string_view text);
    static std::string stampNow();

private:
    // Under lock_: moves a full file aside and opens a new one.
    void rotate();

    const std::uintmax_t rotateAt_;
    mutable std::mutex lock_;
    std::FILE* handle_ = nullptr;
    std::uintmax_t size_ = 0;
    std::optional<std::filesystem::path> path_;
    bool echo_ = true;
};

// Where a service's log lines go when its owner redirects them (a test keeps them); the process log's own.
using LogSink = platform::LogSink;

// The one logging call of the system.
void qlog(std::string_view text);

} // namespace quorvane
