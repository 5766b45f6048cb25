/*
 * Answers start and follow from the scripted errors and the running map, and passes the test's
 * buffers and failures to the handlers given at the start. The state behind the methods is guarded
 * by lock_, while handlers are called outside it.
 */
#include "Support/FakeSoundCapture.hpp"

namespace quorvane::platform {

// The caller must hold lock_.
SoundCapture::Outcome FakeSoundCapture::answer(const std::set<std::int32_t>& processes) {
    Started started;
    for (auto pid : processes)
        if (auto it = running.find(pid); it != running.end()) started.names.push_back(it->second);
    // The whole request is kept once one process matches: with only 10 running, a request for 10
    // and 20 gives one name but follows both. With no match nothing is followed, and the answer is
    // still a Started, without names.
    following_ = started.names.empty() ? std::set<std::int32_t>{} : processes;
    return started;
}

SoundCapture::Outcome FakeSoundCapture::start(const std::set<std::int32_t>& processes, Handlers handlers) {
    std::lock_guard guard(lock_);
    ++starts;
    if (startError) return *startError;
    handlers_ = std::move(handlers);
    started_ = true;
    return answer(processes);
}

SoundCapture::Outcome FakeSoundCapture::follow(const std::set<std::int32_t>& processes) {
    std::lock_guard guard(lock_);
    ++follows;
    if (followError) return *followError;
    return answer(processes);
}

void FakeSoundCapture::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    handlers_ = {};
}

void FakeSoundCapture::deliver(SoundBuffer buffer) {
    Handlers handlers;
    {
        std::lock_guard guard(lock_);
        // Copied so that the handler can call follow() or stop() without locking lock_ twice.
        // After stop() the copy is empty and the buffer is dropped.
        handlers = handlers_;
    }
    if (handlers.buffer) handlers.buffer(std::move(buffer));
}

void FakeSoundCapture::lose(int code, const std::string& why) {
    Handlers handlers;
    {
        std::lock_guard guard(lock_);
        handlers = handlers_;
    }
    if (handlers.stopped) handlers.stopped(code, why);
}

bool FakeSoundCapture::started() const {
    std::lock_guard guard(lock_);
    return started_;
}

bool FakeSoundCapture::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

std::set<std::int32_t> FakeSoundCapture::following() const {
    std::lock_guard guard(lock_);
    return following_;
}

} // namespace quorvane::platform
