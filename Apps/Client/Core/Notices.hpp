#pragma once

#include "Client/Core/Observers.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::client {

// What the viewer tells the user in words: the message of the last thing that went wrong (a refused
// connection, a failed pairing), kept until something clears it, and a short notice that goes by itself.
// Main queue only.
class Notices : public std::enable_shared_from_this<Notices> {
public:
    static constexpr double noticeSeconds = 2.5;

    static std::shared_ptr<Notices> make(std::shared_ptr<platform::DispatchQueue> main);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    const std::optional<std::string>& message() const { return message_; }
    void setMessage(std::optional<std::string> message);
    void clearMessage() { setMessage(std::nullopt); }

    const std::optional<std::string>& notice() const { return notice_; }
    // A newer notice replaces the shown one, and only its own timer clears it.
    void showNotice(const std::string& text, double seconds = noticeSeconds);

private:
    explicit Notices(std::shared_ptr<platform::DispatchQueue> main);

    std::shared_ptr<platform::DispatchQueue> main_;
    Observers changed_;
    std::optional<std::string> message_;
    std::optional<std::string> notice_;
    std::uint64_t noticeSerial_ = 0;
};

} // namespace quorvane::client
