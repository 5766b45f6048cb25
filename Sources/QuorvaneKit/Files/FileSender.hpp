#pragma once

// The sending half of one file transfer on a files connection: offer, pieces under a window of
// unacknowledged bytes, end, and one settling. It sends through its owner and is fed what arrives; it runs
// on its owner's serial queue and holds no queue or timer of its own.

#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvane {

class FileSendOperation {
public:
    struct Saved {
        std::string as;
        bool operator==(const Saved&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    using Outcome = std::variant<Saved, Failed>;

    static constexpr std::string_view cancelled = "cancelled";

    // Opens the file without following it into a FIFO's wait (non-blocking open) and judges the opened
    // descriptor, so what is checked is what is read. Throws std::system_error when it cannot be opened and
    // WireError for a folder or anything but an ordinary file.
    FileSendOperation(std::uint32_t id, const std::filesystem::path& file,
                      std::optional<std::string> name = std::nullopt);
    ~FileSendOperation();
    FileSendOperation(const FileSendOperation&) = delete;
    FileSendOperation& operator=(const FileSendOperation&) = delete;

    // Each message is handed over whole: a piece read with room around it is sealed where it lies.
    std::function<void(ControlMessage&&)> send;
    std::function<void(std::uint64_t acked)> onProgress;
    std::function<void(const Outcome&)> onDone;

    void start();
    void handle(const ControlMessage& message);
    void cancel();
    void connectionLost(const std::string& reason);

    std::uint32_t id() const { return id_; }
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    std::optional<double> modified() const { return modified_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t acked() const { return acked_; }
    bool finished() const { return finished_; }

    static std::string describe(const Outcome& outcome);

private:
    void pump();
    void finish(Outcome outcome);
    void emit(ControlMessage message) {
        if (send) send(std::move(message));
    }

    const std::uint32_t id_;
    std::string name_;
    std::uint64_t size_ = 0;
    int fd_ = -1;
    std::uint64_t sent_ = 0;
    std::uint64_t acked_ = 0;
    bool ended_ = false;
    bool finished_ = false;
    std::optional<double> modified_;
};

} // namespace quorvane
