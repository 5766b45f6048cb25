/*
 * Writes stamped, escaped lines to a file and to standard output, moving the file aside when it
 * would outgrow its limit. qlog() and the sink that shared() installs for the platform layer both
 * end in write(), which stamps, rotates and writes under lock_. Before open() has given it a file,
 * a line goes only to the echo.
 */
#include "QuorvaneKit/Base/FileLog.hpp"

#include "Platform/Log.hpp"

#include <chrono>
#include <ctime>
#include <fmt/format.h>

namespace quorvane {

FileLog& FileLog::shared() {
    // The initialiser runs once even when threads race here; the platform's lines arrive from that
    // first call on.
    static FileLog* log = [] {
        auto* made = new FileLog(); // lives as long as the process, also through static destruction
        platform::setLogSink([made](std::string_view text) { made->write(text); });
        return made;
    }();
    return *log;
}

FileLog::~FileLog() {
    if (handle_) std::fclose(handle_);
}

void FileLog::open(const std::filesystem::path& path) {
    std::lock_guard guard(lock_);
    path_ = path;
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (handle_) {
        std::fclose(handle_);
        handle_ = nullptr;
    }
    // "a" keeps what the file holds, and "e" closes the handle on exec so that child programs do
    // not inherit it.
    handle_ = std::fopen(path.c_str(), "ae");
    // Bytes already in the file count towards the limit.
    size_ = std::filesystem::file_size(path, ec);
    if (ec) size_ = 0;
}

void FileLog::rotate() {
    std::fclose(handle_);
    handle_ = nullptr;
    std::filesystem::path older = *path_;
    older += ".1";
    std::error_code ec;
    std::filesystem::rename(*path_, older, ec);
    // If this fails the handle is null, and write() goes on with the echo alone.
    handle_ = std::fopen(path_->c_str(), "ae");
    size_ = 0;
}

std::optional<std::filesystem::path> FileLog::path() const {
    std::lock_guard guard(lock_);
    return path_;
}

void FileLog::setEcho(bool on) {
    std::lock_guard guard(lock_);
    echo_ = on;
}

std::string FileLog::stampNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string FileLog::escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative values they
    // would fall below 0x20 and be escaped.
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string FileLog::line(std::string_view stamp, std::string_view text) {
    std::string out;
    out.reserve(stamp.size() + text.size() + 3);
    out.append(stamp).append("  ").append(escaped(text)).push_back('\n');
    return out;
}

void FileLog::write(std::string_view text) {
    // The lock is not recursive: nothing called from here may log.
    std::lock_guard guard(lock_);
    const std::string full = line(stampNow(), text);
    // Checked before writing: with a limit of 100 and 90 bytes held, a 20-byte line goes to the
    // new file. An empty file is never rotated, so an oversized line is written whole.
    if (handle_ && size_ > 0 && size_ + full.size() > rotateAt_) rotate();
    if (handle_) {
        std::fwrite(full.data(), 1, full.size(), handle_);
        std::fflush(handle_);
        size_ += full.size();
    }
    if (echo_) {
        std::fwrite(full.data(), 1, full.size(), stdout);
        std::fflush(stdout);
    }
}

void qlog(std::string_view text) {
    FileLog::shared().write(text);
}

} // namespace quorvane
