/*
 * Appends timing lines to one process-wide file that any thread may write to. The mutex guards the
 * file handle and keeps lines whole, while a separate atomic flag lets callers skip the work when
 * tracing is off.
 */
#include "QuorvaneKit/Base/PictureTrace.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <mutex>

namespace quorvane::picturetrace {

namespace {

struct Trace {
    std::mutex lock;
    std::FILE* file = nullptr;
    ~Trace() {
        if (file) std::fclose(file);
    }
};

Trace& trace() {
    static Trace t;
    return t;
}

std::atomic<bool> opened{false};

} // namespace

bool open(const std::filesystem::path& path) {
    auto& t = trace();
    std::lock_guard guard(t.lock);
    if (t.file) std::fclose(t.file);
    // The "e" closes the file in programs this one executes. On failure the handle is null and
    // tracing is off, even if an earlier file was open.
    t.file = std::fopen(path.c_str(), "we");
    opened = t.file != nullptr;
    return opened;
}

bool on() {
    return opened.load(std::memory_order_relaxed);
}

std::string line(std::string_view step, std::uint64_t key, std::uint64_t micros, std::optional<std::uint64_t> more) {
    if (more) return fmt::format("{} {} {} {}\n", step, key, micros, *more);
    return fmt::format("{} {} {}\n", step, key, micros);
}

void note(std::string_view step, std::uint64_t key, std::uint64_t micros, std::optional<std::uint64_t> more) {
    if (!on()) return;
    const auto text = line(step, key, micros, more);
    auto& t = trace();
    std::lock_guard guard(t.lock);
    // Looked at again under the lock, since a failed reopening may have cleared it after the flag
    // was read.
    if (!t.file) return;
    // Each line reaches the file at once: a program that is stopped keeps every step it took.
    std::fwrite(text.data(), 1, text.size(), t.file);
    std::fflush(t.file);
}

std::uint64_t nowMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 2,500 ns give 5,000,002; the fraction is dropped.
    return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
}

} // namespace quorvane::picturetrace
