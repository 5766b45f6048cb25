#include "Host/App/HostThreads.hpp"

namespace quorvane::host {

HostThreads HostThreads::make(std::shared_ptr<platform::DispatchQueue> main) {
    auto queue = [](const char* label) { return platform::SerialQueue::make(label); };
    HostThreads t;
    t.main = std::move(main);
    t.server = queue("quorvane.host");
    t.background = queue("quorvane.host.background");
    t.session = queue("quorvane.session");
    t.capture = queue("quorvane.capture");
    t.pacer = queue("quorvane.pacer");
    t.encode = queue("quorvane.encode");
    t.audio = queue("quorvane.audio");
    t.audioStart = queue("quorvane.audio.start");
    t.cursor = queue("quorvane.cursor");
    t.clipboard = queue("quorvane.clipboard");
    t.clipboardRead = queue("quorvane.clipboard.read");
    t.keyRepeat = queue("app.quorvane.host.keyrepeat");
    t.hotCorners = queue("app.quorvane.host.hot-corners");
    t.pointerHold = queue("app.quorvane.host.pointer-hold");
    t.gamepads = queue("quorvane.gamepads");
    t.textFocus = queue("quorvane.textfocus");
    t.passwordPrompt = queue("quorvane.passwordprompt");
    t.macStatus = queue("quorvane.macstatus");
    t.power = queue("quorvane.power");
    t.speakers = queue("quorvane.speakers");
    t.windows = queue("quorvane.host.windows");
    t.files = queue("app.quorvane.host.files");
    t.filesSearch = queue("app.quorvane.host.files.search");
    t.filesSend = queue("app.quorvane.host.files.send");
    t.terminals = queue("pty-shell");
    t.apps = queue("quorvane.apps");
    t.windowBar = queue("quorvane.windowbar");
    t.menuReader = queue("quorvane.menureader");
    t.windowAsks = queue("quorvane.windows");
    t.windowFill = queue("quorvane.window-fill");
    t.updates = queue("quorvane.updates");
    return t;
}

} // namespace quorvane::host
