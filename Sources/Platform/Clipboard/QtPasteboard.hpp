#pragma once

// The clipboard of the X display the program runs on (the CLIPBOARD selection), through Qt's clipboard on
// the application's own thread. Formats map to pasteboard names: text/plain -> "public.utf8-plain-text",
// text/html, text/rtf, image/png, any other image/* -> "public.tiff" (converted before it is shared),
// text/uri-list -> "public.url" or, for local files, "public.file-url"; a password manager's
// "x-kde-passwordManagerHint" of "secret" -> the Concealed mark.

#include "Platform/Pasteboard.hpp"

#include <memory>

namespace quorvane::platform {

class QtPasteboard final : public Pasteboard {
public:
    // None when no Qt GUI application runs in this process (the feature is then off).
    static std::shared_ptr<QtPasteboard> make();
    ~QtPasteboard() override;

    std::int64_t changeCount() override;
    std::vector<std::string> types() override;
    std::optional<Bytes> data(const std::string& type) override;
    bool write(const std::vector<std::pair<std::string, Bytes>>& items) override;
    void onChange(std::function<void()> handler) override;
    std::optional<Bytes> png(ByteView picture) override;
    std::optional<Bytes> jpeg(ByteView picture, double quality) override;

    struct State;

private:
    QtPasteboard();
    std::shared_ptr<State> state_;
};

} // namespace quorvane::platform
