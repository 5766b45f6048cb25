/*
 * Shares the screen, sends input and exchanges the clipboard through Mutter's D-Bus interfaces,
 * after a probe that checks they are there. Sessions and clipboards use one bus connection for the
 * process: its thread dispatches signals and runs delayed work, while other threads make calls
 * under its lock and then wake it. A start() function opens a remote-desktop session, subscribes
 * to its signals and only then starts it; stop() ends it. Signal callbacks therefore run with the
 * bus lock held, whereas clipboard data moves through pipes outside that lock.
 */
#include "Platform/Wayland/MutterBus.hpp"

#include "Platform/Wayland/MutterConnection.hpp"

#include "Platform/Log.hpp"
#include "Platform/Session/BusPump.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace quorvane::platform {

namespace {

constexpr const char* remoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* screenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* remoteSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* castSessionInterface = "org.gnome.Mutter.ScreenCast.Session";

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// The reason of a failed call, short enough for a log line.
std::string reason(const sd_bus_error& error, int r) {
    // The peer's own message is preferred. Without one the negative errno is shown positive: r =
    // -110 becomes "error 110".
    if (error.message) return std::string(error.message).substr(0, 200);
    return fmt::format("error {}", -r);
}

// Whether `name` answers for its interface of the same name (its Version property).
bool answers(sd_bus* bus, const char* name, const char* path) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int version = 0;
    // The version number itself is not looked at: a reply that can be read as an integer is
    // enough, and any error counts as no answer.
    const int r = sd_bus_get_property_trivial(bus, name, path, name, "Version", &error, 'i', &version);
    sd_bus_error_free(&error);
    return r >= 0;
}

} // namespace

// Meant for a probe whose `missing` is not empty. With both names missing the sentence reads
// "offers no org.gnome.Mutter.RemoteDesktop and org.gnome.Mutter.ScreenCast on the session bus".
std::string WaylandProbe::refusal() const {
    std::string names;
    for (const auto& m : missing)
        names += (names.empty() ? "" : " and ") + m;
    return "Wayland desktop: the compositor offers no " + names +
           " on the session bus, so the host cannot share this desktop (GNOME's Wayland session offers them)";
}

WaylandProbe probeWayland(const std::string& address) {
    WaylandProbe probe;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    probe.wayland = type && std::string(type) == "wayland";
    // Outside a Wayland session nothing is asked, so `missing` stays empty there too: an empty
    // list means the desktop can be shared only when `wayland` is true.
    if (!probe.wayland) return probe;
    auto bus = openBus(BusKind::session, address);
    for (const char* name : {remoteDesktopName, screenCastName}) {
        // The object path is built from the last part of the name: "org.gnome.Mutter.ScreenCast"
        // gives "/org/gnome/Mutter/ScreenCast".
        std::string objectPath = "/org/gnome/Mutter/";
        objectPath += std::string(name).substr(std::string("org.gnome.Mutter.").size());
        // A bus that could not be opened counts as both names missing, so the caller gets a
        // refusal and not an empty list.
        if (!bus || !answers(bus.get(), name, objectPath.c_str())) probe.missing.emplace_back(name);
    }
    return probe;
}

std::shared_ptr<MutterConnection> MutterConnection::shared(std::string& why) {
    // Kept for the process once made: the display manager asks for the monitors often.
    static std::mutex lock;
    static std::shared_ptr<MutterConnection> one;
    // Held through the whole set-up, so that two first callers at once cannot make two
    // connections. A failed attempt is not kept: the next call tries again from the start.
    std::lock_guard guard(lock);
    if (one) return one;
    auto bus = openBus(BusKind::session, {});
    if (!bus) {
        why = "the session bus cannot be reached";
        return nullptr;
    }
    auto made = std::shared_ptr<MutterConnection>(new MutterConnection(std::move(bus)));
    if (!made->start()) {
        why = "the session bus's reader could not start";
        return nullptr;
    }
    one = made;
    return made;
}

// The flag is set before the wake, so the thread sees it when poll returns, and the descriptor is
// closed after the join because the thread polls it until then. This also runs when start()
// failed: the thread is then not joinable and wake_ is negative.
MutterConnection::~MutterConnection() {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
}

// Makes the bus thread's poll return, from whichever thread this is called. It is needed after
// calls made elsewhere: a blocking call may already have read signals off the socket into sd-bus's
// queue, where poll cannot see them. Several wakes before the thread looks add up to one, and a
// failed write is ignored.
void MutterConnection::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

// Hands `work` to the bus thread, to run no earlier than `after` from now. It runs there with
// neither lock held, so it may take the bus lock or call later() again; while it runs, no signal
// is dispatched by that thread.
void MutterConnection::later(std::function<void()> work, std::chrono::milliseconds after) {
    {
        // Released before the wake, so the thread does not wake up only to wait for this lock.
        std::lock_guard guard(laterLock_);
        later_.emplace_back(std::chrono::steady_clock::now() + after, std::move(work));
    }
    wake();
}

bool MutterConnection::start() {
    // Non-blocking because run() reads it after each poll, including those ended by the bus or by
    // a timeout, when the counter is zero and a blocking read would hang the thread.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The bus thread's loop: dispatch what the bus has, work out how long to sleep, run the delayed
// work that is due, and poll if there was none. It ends when stopping_ is set or the bus reports
// an error; after that neither signals nor delayed work are handled here.
void MutterConnection::run() {
    while (!stopping_) {
        pollfd fds[2] = {{-1, 0, 0}, {wake_, POLLIN, 0}};
        int wait = -1;
        {
            std::lock_guard guard(lock_);
            int r = 0;
            // A positive result means something was handled and more may be queued, so it is
            // called until it has nothing left. The signal handlers run inside this call, with the
            // bus lock held.
            while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
            }
            if (r < 0) {
                platformLog("Wayland desktop: the session bus hung up; sharing this desktop ends");
                return;
            }
            // Asked anew on each turn, after processing and under the lock, because the events to
            // wait for depend on what sd-bus still has to send.
            fds[0] = {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0};
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                const std::uint64_t now = std::uint64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
                // sd-bus gives an absolute time in microseconds on the monotonic clock. The rest
                // is rounded up to whole milliseconds: 1500 left gives (1500 + 999) / 1000 = 2.
                // Rounded down, poll would return too early and the loop would spin until the time
                // came.
                wait = until > now ? int((until - now + 999) / 1000) : 0;
            }
        }
        std::vector<std::function<void()>> work;
        {
            // What is due runs now; the next one due shortens the wait.
            std::lock_guard guard(laterLock_);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = later_.begin(); it != later_.end();) {
                if (it->first <= now) {
                    // Moved out and run after the lock is released, since the work may itself call
                    // later(), which takes the same lock. Items due in the same turn run in the
                    // order they were added.
                    work.push_back(std::move(it->second));
                    it = later_.erase(it);
                    continue;
                }
                // The cast cuts off the fraction, so one is added to avoid waking early: 1.6 ms
                // left gives 1 + 1 = 2.
                const auto left =
                    int(std::chrono::duration_cast<std::chrono::milliseconds>(it->first - now).count()) + 1;
                // -1 stands for waiting without end, so it is replaced and not compared; min would
                // otherwise keep it and sleep past the work.
                wait = wait < 0 ? left : std::min(wait, left);
                ++it;
            }
        }
        if (!work.empty()) {
            for (auto& w : work)
                w();
            // What the work called may have read messages for the handlers: handled before the next wait.
            continue;
        }
        ::poll(fds, 2, wait);
        // Sets the counter back to zero. A wake that came after the checks above but before poll
        // is not lost, since the counter stays readable until this read.
        std::uint64_t drained = 0;
        [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
    }
}

namespace {

// Opens the options argument (a{sv}) that ends these calls. The caller appends its entries and
// must close the container before sending the message.
int openVardict(sd_bus_message* m) {
    return sd_bus_message_open_container(m, 'a', "{sv}");
}

// A screen cast together with the input that goes to it. begin() runs once, before the object is
// handed out; started_ is set when it has succeeded, and stopped_ and closed_ are never cleared,
// so input passes only between the start and the first of these two.
class MutterSessionImpl final : public MutterSession, public std::enable_shared_from_this<MutterSessionImpl> {
public:
    MutterSessionImpl(std::shared_ptr<MutterConnection> connection, Callbacks callbacks)
        : connection_(std::move(connection)), callbacks_(std::move(callbacks)) {}

    ~MutterSessionImpl() override { stop(); }

    bool begin(const Source& source, bool cursorAsMetadata, std::string& why) {
        // Held for the whole set-up, so no signal of this session is dispatched halfway through.
        // notify() and, on failure, stop() take the lock again on this thread, so it has to be a
        // recursive one.
        std::lock_guard guard(connection_->lock());
        sd_bus* bus = connection_->bus();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // The remote-desktop session, then the screen-cast session that belongs to it.
        int r = sd_bus_call_method(bus, remoteDesktopName, "/org/gnome/Mutter/RemoteDesktop",
                                   remoteDesktopName, "CreateSession", &error, &reply, "");
        if (r < 0) return fail(why, "the remote-desktop session was refused", error, r);
        const char* path = nullptr;
        sd_bus_message_read(reply, "o", &path);
        remotePath_ = path ? path : "";
        sd_bus_message_unref(reply);
        reply = nullptr;
        char* id = nullptr;
        r = sd_bus_get_property_string(bus, remoteDesktopName, remotePath_.c_str(), remoteSessionInterface,
                                       "SessionId", &error, &id);
        if (r < 0) return fail(why, "the remote-desktop session has no identifier", error, r);
        // sd-bus returns this string allocated for the caller, hence the copy and the free.
        const std::string sessionId = id;
        std::free(id);
        closedSlot_ = match(remotePath_, remoteSessionInterface, "Closed", &MutterSessionImpl::closedSignal);

        Message call;
        {
            sd_bus_message* m = nullptr;
            sd_bus_message_new_method_call(bus, &m, screenCastName, "/org/gnome/Mutter/ScreenCast",
                                           screenCastName, "CreateSession");
            call.reset(m);
        }
        openVardict(call.get());
        // Ties the cast to the remote-desktop session, so starting and stopping that one session
        // covers both.
        sd_bus_message_append(call.get(), "{sv}", "remote-desktop-session-id", "s", sessionId.c_str());
        sd_bus_message_close_container(call.get());
        r = sd_bus_call(bus, call.get(), 0, &error, &reply);
        if (r < 0) return fail(why, "the screen-cast session was refused", error, r);
        sd_bus_message_read(reply, "o", &path);
        castPath_ = path ? path : "";
        sd_bus_message_unref(reply);
        reply = nullptr;

        // The stream: a virtual monitor (its size is what the stream's reader asks for), or a real one.
        {
            sd_bus_message* m = nullptr;
            // A source of 1920 by 1080 asks for a virtual monitor, and its connector is not used;
            // with either side zero the monitor named by `connector` is recorded.
            const bool virtualMonitor = source.width > 0 && source.height > 0;
            sd_bus_message_new_method_call(bus, &m, screenCastName, castPath_.c_str(), castSessionInterface,
                                           virtualMonitor ? "RecordVirtual" : "RecordMonitor");
            call.reset(m);
            if (!virtualMonitor) sd_bus_message_append(call.get(), "s", source.connector.c_str());
        }
        openVardict(call.get());
        // 2: the cursor as the stream's metadata, 1: drawn into the picture.
        sd_bus_message_append(call.get(), "{sv}", "cursor-mode", "u", cursorAsMetadata ? 2u : 1u);
        sd_bus_message_close_container(call.get());
        r = sd_bus_call(bus, call.get(), 0, &error, &reply);
        if (r < 0) return fail(why, "the screen-cast stream was refused", error, r);
        sd_bus_message_read(reply, "o", &path);
        streamPath_ = path ? path : "";
        sd_bus_message_unref(reply);
        reply = nullptr;
        // Subscribed before Start, because the signal with the stream's node may come as soon as
        // the session runs.
        streamSlot_ = match(streamPath_, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                            &MutterSessionImpl::streamSignal);

        r = sd_bus_call_method(bus, remoteDesktopName, remotePath_.c_str(), remoteSessionInterface, "Start",
                               &error, nullptr, "");
        if (r < 0) return fail(why, "the remote-desktop session did not start", error, r);
        // Set before the first events below: notify() drops whatever comes while it is false.
        started_ = true;
        // The compositor makes its virtual pointer and keyboard at their first event, and apps bind to them
        // a moment later; events before that are lost. So both are made now, by events that change nothing:
        // a move by nothing and a stroke of F24 (no keyboard has it, no desktop binds it, and it types
        // nothing).
        notify("NotifyPointerMotionRelative", "dd", 0.0, 0.0);
        notify("NotifyKeyboardKeycode", "ub", 194u, 1);
        notify("NotifyKeyboardKeycode", "ub", 194u, 0);
        connection_->wake();
        return true;
    }

    // `code` is a Linux key code, as the 194 for F24 above, not an X keycode, which is 8 higher.
    // The key's meaning depends on the compositor's layout; keysym() names the symbol instead.
    void key(std::uint32_t code, bool down) override {
        notify("NotifyKeyboardKeycode", "ub", code, int(down));
    }
    void keysym(std::uint32_t keysym, bool down) override {
        notify("NotifyKeyboardKeysym", "ub", keysym, int(down));
    }
    // The position belongs to the stream whose path goes with it, not to the desktop as a whole.
    void pointerAt(double x, double y) override {
        notify("NotifyPointerMotionAbsolute", "sdd", streamPath_.c_str(), x, y);
    }
    void pointerBy(double dx, double dy) override { notify("NotifyPointerMotionRelative", "dd", dx, dy); }
    void button(std::uint32_t code, bool down) override {
        notify("NotifyPointerButton", "ib", int(code), int(down));
    }
    void scroll(double dx, double dy, bool finish) override {
        // Continuous: the device sends its own momentum, so none is added here.
        const std::uint32_t continuous = 1u << 3, finished = 1u << 0;
        // The flags are bits: 8 for a continuous scroll, 8 | 1 = 9 when this is its last step.
        notify("NotifyPointerAxis", "ddu", dx, dy, continuous | (finish ? finished : 0u));
    }

    void stop() override {
        std::lock_guard guard(connection_->lock());
        // Makes a second call harmless, as when fail() or the owner has stopped the session and
        // the destructor calls this again.
        if (stopped_) return;
        stopped_ = true;
        // The subscriptions go before the Stop call, so the end asked for here is not reported to
        // onClosed. Handlers run under the same lock, so none is running on another thread
        // meanwhile.
        sd_bus_slot_unref(streamSlot_);
        sd_bus_slot_unref(closedSlot_);
        streamSlot_ = closedSlot_ = nullptr;
        // An empty path means no session was ever made, and closed_ that the compositor has
        // already ended it; in both cases there is nothing to stop.
        if (!remotePath_.empty() && !closed_)
            sd_bus_call_method(connection_->bus(), remoteDesktopName, remotePath_.c_str(),
                               remoteSessionInterface, "Stop", nullptr, nullptr, "");
        connection_->wake();
    }

private:
    // Puts the reason into `why` and undoes whatever begin() had set up, so a caller can return
    // its result directly. The reason is read before the error is freed.
    bool fail(std::string& why, const std::string& what, sd_bus_error& error, int r) {
        why = what + " (" + reason(error, r) + ")";
        sd_bus_error_free(&error);
        stop();
        return false;
    }

    using Handler = void (MutterSessionImpl::*)(sd_bus_message*);
    // What sd-bus passes back with a signal: a plain pointer, which cannot hold an object and a
    // member function pointer together.
    struct Match {
        MutterSessionImpl* self;
        Handler handler;
    };

    sd_bus_slot* match(const std::string& path, const char* interface, const char* member, Handler handler) {
        // Allocated one by one because sd-bus keeps the address: the vector may move its pointers
        // as it grows, but the Match objects stay where they are.
        matches_.push_back(std::make_unique<Match>(Match{this, handler}));
        sd_bus_slot* slot = nullptr;
        sd_bus_match_signal(
            connection_->bus(), &slot, nullptr, path.c_str(), interface, member,
            [](sd_bus_message* m, void* data, sd_bus_error*) {
                auto* match = static_cast<Match*>(data);
                (match->self->*match->handler)(m);
                return 0;
            },
            matches_.back().get());
        return slot;
    }

    void streamSignal(sd_bus_message* m) {
        std::uint32_t node = 0;
        // stopped_ is checked under the bus lock, so once stop() has returned no node is passed
        // on.
        if (sd_bus_message_read(m, "u", &node) < 0 || stopped_) return;
        if (callbacks_.onStream) callbacks_.onStream(node);
    }

    void closedSignal(sd_bus_message*) {
        if (stopped_ || closed_) return;
        // Set before the callback, so that a stop() called from it sends no Stop to a session that
        // is gone, and a repeated signal is not reported twice.
        closed_ = true;
        if (callbacks_.onClosed) callbacks_.onClosed();
    }

    // Sends one input event as `types` describes its arguments. `method` has to outlive the call,
    // since the reply handler gets the pointer itself and uses it later; string literals do.
    template <typename... Args> void notify(const char* method, const char* types, Args... args) {
        std::lock_guard guard(connection_->lock());
        // Events outside the session's life are dropped without a word, so callers need not keep
        // track of it.
        if (!started_ || stopped_ || closed_) return;
        // Not waited for: input keeps its order on the one connection, and a slow compositor holds up nobody.
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(connection_->bus(), &m, remoteDesktopName, remotePath_.c_str(),
                                           remoteSessionInterface, method) < 0)
            return;
        // The call takes a reference of its own, so this one can be dropped on return. The reply
        // handler uses nothing of the session, so a reply that arrives after its end does no harm.
        Message owned(m);
        sd_bus_message_append(m, types, args...);
        // The first refusal of a session is logged; the replies are otherwise dropped.
        sd_bus_call_async(
            connection_->bus(), nullptr, m,
            [](sd_bus_message* reply, void* data, sd_bus_error*) {
                static std::atomic<int> told{0};
                if (const sd_bus_error* e = sd_bus_message_get_error(reply); e && told++ < 3)
                    platformLog(std::string("Wayland input: the compositor refused ") +
                                static_cast<const char*>(data) + " (" +
                                std::string(e->message ? e->message : "no reason").substr(0, 200) + ")");
                return 0;
            },
            const_cast<char*>(method), 0);
        connection_->wake();
    }

    const std::shared_ptr<MutterConnection> connection_;
    const Callbacks callbacks_;
    // Empty until begin() has the compositor's answer, and not changed after it.
    std::string remotePath_, castPath_, streamPath_;
    // Kept until the object goes, which is after stop() has dropped the slots that point to them.
    std::vector<std::unique_ptr<Match>> matches_;
    sd_bus_slot* streamSlot_ = nullptr;
    sd_bus_slot* closedSlot_ = nullptr;
    bool started_ = false;
    bool stopped_ = false;
    bool closed_ = false;
};

// Moves bytes through a pipe the compositor handed over, giving up after `patience` without progress.
std::optional<Bytes> readAllFrom(int fd, std::size_t limit, std::chrono::milliseconds patience) {
    Bytes out;
    std::uint8_t chunk[16384];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(patience.count())) <= 0) return std::nullopt;
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        if (out.size() + std::size_t(n) > limit) return std::nullopt;
        out.insert(out.end(), chunk, chunk + n);
    }
}

// True once all bytes are in the pipe; empty data is true at once, without waiting. A write may
// take just part of what is left, so `done` moves on by what was accepted, and `patience` counts
// from the last wait.
bool writeAllTo(int fd, const Bytes& data, std::chrono::milliseconds patience) {
    std::size_t done = 0;
    while (done < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, int(patience.count())) <= 0) return false;
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// A descriptor of its own from a reply that carries one (the reply closes its copy).
int takeFd(sd_bus_message* reply) {
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return -1;
    // The copy is numbered 3 or higher, clear of the standard streams, and is not passed on to
    // programs the process starts.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Non-blocking, so that a read or write after poll returns EAGAIN instead of hanging and the
    // caller's patience holds.
    if (own >= 0) ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_NONBLOCK);
    return own;
}

// The clipboard through a remote-desktop session of its own, without a screen cast. Copies made
// here go out by offer() and are delivered by answer() when asked for; copies made elsewhere are
// announced to onOwner and fetched by read().
class MutterClipboardImpl final : public MutterClipboard,
                                  public std::enable_shared_from_this<MutterClipboardImpl> {
public:
    MutterClipboardImpl(std::shared_ptr<MutterConnection> connection, Callbacks callbacks)
        : connection_(std::move(connection)), callbacks_(std::move(callbacks)) {}
    ~MutterClipboardImpl() override { stop(); }

    // onOwner may already be called in here, before start() has returned the clipboard, so the
    // callback must not depend on having it. Messages for other sessions on the shared connection
    // can be handled on this thread too.
    bool begin(std::string& why) {
        std::lock_guard guard(connection_->lock());
        sd_bus* bus = connection_->bus();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, remoteDesktopName, "/org/gnome/Mutter/RemoteDesktop",
                                   remoteDesktopName, "CreateSession", &error, &reply, "");
        if (r < 0) return fail(why, "the remote-desktop session was refused", error, r);
        const char* path = nullptr;
        sd_bus_message_read(reply, "o", &path);
        // Copied before the reply is released, since `path` points into it.
        path_ = path ? path : "";
        sd_bus_message_unref(reply);
        // Signals first: the owner's change that enabling the clipboard tells must not be missed.
        sd_bus_match_signal(bus, &ownerSlot_, nullptr, path_.c_str(), remoteSessionInterface,
                            "SelectionOwnerChanged", &MutterClipboardImpl::ownerSignal, this);
        sd_bus_match_signal(bus, &transferSlot_, nullptr, path_.c_str(), remoteSessionInterface,
                            "SelectionTransfer", &MutterClipboardImpl::transferSignal, this);
        r = sd_bus_call_method(bus, remoteDesktopName, path_.c_str(), remoteSessionInterface, "Start", &error,
                               nullptr, "");
        if (r < 0) return fail(why, "the remote-desktop session did not start", error, r);
        // The options are an empty dictionary: the 0 is its number of entries.
        r = sd_bus_call_method(bus, remoteDesktopName, path_.c_str(), remoteSessionInterface,
                               "EnableClipboard", &error, nullptr, "a{sv}", 0);
        if (r < 0) return fail(why, "the compositor would not share its clipboard", error, r);
        // The owner it already has is told before the answer: handled here, so that it is known (and not
        // taken for a new copy) before anyone asks.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        connection_->wake();
        return true;
    }

    bool offer(const std::vector<std::string>& mimeTypes) override {
        std::lock_guard guard(connection_->lock());
        if (stopped_) return false;
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(connection_->bus(), &raw, remoteDesktopName, path_.c_str(),
                                           remoteSessionInterface, "SetSelection") < 0)
            return false;
        Message m(raw);
        // Builds a{sv} with a single entry, "mime-types", whose variant holds an array of strings.
        // The four containers opened here are closed again innermost first.
        sd_bus_message_open_container(raw, 'a', "{sv}");
        sd_bus_message_open_container(raw, 'e', "sv");
        sd_bus_message_append(raw, "s", "mime-types");
        sd_bus_message_open_container(raw, 'v', "as");
        sd_bus_message_open_container(raw, 'a', "s");
        for (const auto& type : mimeTypes)
            sd_bus_message_append(raw, "s", type.c_str());
        sd_bus_message_close_container(raw);
        sd_bus_message_close_container(raw);
        sd_bus_message_close_container(raw);
        sd_bus_message_close_container(raw);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call(connection_->bus(), raw, 0, &error, nullptr);
        if (r < 0)
            platformLog("Wayland clipboard: the compositor refused what was copied (" + reason(error, r) +
                        ")");
        sd_bus_error_free(&error);
        connection_->wake();
        // False when the compositor refused or the clipboard is stopped. The data itself is not
        // sent here: it is asked for later, by a transfer signal.
        return r >= 0;
    }

    // Waits up to `patience` for the pipe, then reads with the same patience for each wait. It
    // must not be called on the bus thread or with the bus lock held: the repeated requests run on
    // that thread and need that lock, so they could not go on before the deadline.
    std::optional<Bytes> read(const std::string& mime, std::size_t limit,
                              std::chrono::milliseconds patience) override {
        // The compositor takes one read at a time, and counts the last one as running until its own loop has
        // finished with it, which comes after the pipe gave the reader its end: a read of a second format
        // right after the first is refused for a moment (on a busy machine for many milliseconds) and asked
        // again from the bus's own loop, while this thread waits for the answer.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // Shared, because a repeat still queued on the bus thread may come after this function has
        // given up and returned.
        const auto asking = std::make_shared<Asking>();
        ask(mime, deadline, std::chrono::milliseconds(2), asking);
        int fd = -1;
        {
            std::unique_lock held(asking->lock);
            if (!asking->answered.wait_until(held, deadline, [&] { return asking->fd.has_value(); })) {
                // Set under the lock that ask() takes before it delivers, so a pipe that comes too
                // late is closed there and not left open.
                asking->gaveUp = true;
                return std::nullopt;
            }
            fd = *asking->fd;
        }
        if (fd < 0) return std::nullopt;
        // Outside the bus's lock: the owner may be slow, and the bus serves everyone else meanwhile.
        auto data = readAllFrom(fd, limit, patience);
        ::close(fd);
        return data;
    }

    // Completes one transfer the compositor asked for. Without data the pipe is not requested, and
    // the transfer is just reported as failed, so whoever is pasting does not wait for it.
    void answer(std::uint32_t serial, const std::optional<Bytes>& data,
                std::chrono::milliseconds patience) override {
        int fd = -1;
        if (data) {
            std::lock_guard guard(connection_->lock());
            if (stopped_) return;
            sd_bus_message* raw = nullptr;
            if (sd_bus_call_method(connection_->bus(), remoteDesktopName, path_.c_str(),
                                   remoteSessionInterface, "SelectionWrite", nullptr, &raw, "u",
                                   serial) >= 0) {
                Message reply(raw);
                fd = takeFd(raw);
            }
            connection_->wake();
        }
        // Done without the bus lock, since the program that pastes may read slowly. A valid
        // descriptor exists only when there is data, so `data` can be dereferenced here.
        const bool written = fd >= 0 && writeAllTo(fd, *data, patience);
        // Closed before the result is told, so the reader has its end of data by then.
        if (fd >= 0) ::close(fd);
        std::lock_guard guard(connection_->lock());
        if (stopped_) return;
        sd_bus_call_method(connection_->bus(), remoteDesktopName, path_.c_str(), remoteSessionInterface,
                           "SelectionWriteDone", nullptr, nullptr, "ub", serial, int(written));
        connection_->wake();
    }

    // One read's answer: the compositor's pipe (-1: none), once it gave one or refused for good.
    struct Asking {
        std::mutex lock;
        std::condition_variable answered;
        // Unset means no answer yet and keeps the reader waiting; -1 is an answer, and ends the
        // wait.
        std::optional<int> fd;
        bool gaveUp = false;
    };

    // Asks for `mime`; refused as busy, asks again from the bus's loop after `pause` (doubled each time,
    // up to 50 ms) until `deadline`.
    void ask(const std::string& mime, std::chrono::steady_clock::time_point deadline,
             std::chrono::milliseconds pause, const std::shared_ptr<Asking>& asking) {
        int fd = -1;
        bool busy = false;
        {
            std::lock_guard guard(connection_->lock());
            if (!stopped_) {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* raw = nullptr;
                const int r = sd_bus_call_method(connection_->bus(), remoteDesktopName, path_.c_str(),
                                                 remoteSessionInterface, "SelectionRead", &error, &raw, "s",
                                                 mime.c_str());
                // This one error means another read is still running and is worth a repeat; others
                // are final.
                busy = r < 0 && sd_bus_error_has_name(&error, SD_BUS_ERROR_LIMITS_EXCEEDED);
                sd_bus_error_free(&error);
                connection_->wake();
                if (r >= 0) {
                    Message reply(raw);
                    fd = takeFd(raw);
                }
            }
        }
        // Repeats only if the pause still ends in time, else the reader gets its -1 now. Starting
        // from 2 ms the pauses are 2, 4, 8, 16, 32 and then 50, where doubling would give 64.
        if (busy && std::chrono::steady_clock::now() + pause <= deadline) {
            // A weak pointer, so a queued repeat does not keep a released clipboard alive. If it
            // is gone by then, the repeat answers -1 in its place and the reader does not have to
            // wait for the deadline.
            std::weak_ptr<MutterClipboardImpl> weak = weak_from_this();
            connection_->later(
                [weak, mime, deadline, pause, asking] {
                    if (auto self = weak.lock()) {
                        self->ask(mime, deadline, std::min(pause * 2, std::chrono::milliseconds(50)), asking);
                        return;
                    }
                    std::lock_guard guard(asking->lock);
                    asking->fd = -1;
                    asking->answered.notify_all();
                },
                pause);
            return;
        }
        std::lock_guard guard(asking->lock);
        // A reader that stopped waiting takes no pipe: it is closed here.
        if (asking->gaveUp) {
            if (fd >= 0) ::close(fd);
            return;
        }
        // Hands the descriptor over: from here on the reader closes it.
        asking->fd = fd;
        asking->answered.notify_all();
    }

    // A read waiting for its pipe is not cut short here, but its next repeat sees stopped_ and
    // answers with none.
    void stop() override {
        std::lock_guard guard(connection_->lock());
        if (stopped_) return;
        stopped_ = true;
        // Dropped first, so a change of owner caused by ending the session reaches no callback.
        // The unref returns null, which clears the field as well.
        ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
        transferSlot_ = sd_bus_slot_unref(transferSlot_);
        if (!path_.empty())
            sd_bus_call_method(connection_->bus(), remoteDesktopName, path_.c_str(), remoteSessionInterface,
                               "Stop", nullptr, nullptr, "");
        connection_->wake();
    }

private:
    bool fail(std::string& why, const std::string& what, sd_bus_error& error, int r) {
        why = what + " (" + reason(error, r) + ")";
        sd_bus_error_free(&error);
        stop();
        return false;
    }

    // options: "mime-types" as a variant of (as), "session-is-owner" as a boolean.
    static int ownerSignal(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<MutterClipboardImpl*>(data);
        std::vector<std::string> types;
        // Entries may come in any order or be absent: without them the owner is told with no types
        // and as not being this session.
        int ours = 0;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const std::string name = key ? key : "";
            char kind = 0;
            const char* contents = nullptr;
            // The variant's contents are checked before it is entered, so an entry of an
            // unexpected type is skipped whole instead of being half read.
            sd_bus_message_peek_type(m, &kind, &contents);
            if (name == "mime-types" && contents && std::string(contents) == "(as)" &&
                sd_bus_message_enter_container(m, 'v', "(as)") > 0) {
                sd_bus_message_enter_container(m, 'r', "as");
                sd_bus_message_enter_container(m, 'a', "s");
                const char* type = nullptr;
                // A peer's list: kept to a sane length.
                while (sd_bus_message_read(m, "s", &type) > 0)
                    if (type && types.size() < 64) types.emplace_back(std::string(type).substr(0, 256));
                // The array was read to its end, entries past the 64th included, as sd-bus does
                // not leave a container with unread items. The three exits leave the array, the
                // structure and the variant, in that order.
                sd_bus_message_exit_container(m);
                sd_bus_message_exit_container(m);
                sd_bus_message_exit_container(m);
            } else if (name == "session-is-owner" && contents && std::string(contents) == "b") {
                sd_bus_message_read(m, "v", "b", &ours);
            } else {
                // Even an unwanted value has to be consumed, or the entry could not be left and
                // the loop would not reach the next one.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        if (!self->stopped_ && self->callbacks_.onOwner)
            self->callbacks_.onOwner(std::move(types), ours != 0);
        return 0;
    }

    static int transferSignal(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<MutterClipboardImpl*>(data);
        const char* mime = nullptr;
        std::uint32_t serial = 0;
        if (sd_bus_message_read(m, "su", &mime, &serial) < 0 || !mime || self->stopped_) return 0;
        // Runs with the bus lock held, so calling answer() straight from the callback would hold
        // up the bus for as long as the pipe takes. The serial is the one answer() sends back.
        if (self->callbacks_.onTransfer) self->callbacks_.onTransfer(mime, serial);
        return 0;
    }

    const std::shared_ptr<MutterConnection> connection_;
    const Callbacks callbacks_;
    std::string path_;
    sd_bus_slot* ownerSlot_ = nullptr;
    sd_bus_slot* transferSlot_ = nullptr;
    bool stopped_ = false;
};

} // namespace

std::shared_ptr<MutterClipboard> MutterClipboard::start(Callbacks callbacks, std::string& why) {
    auto connection = MutterConnection::shared(why);
    if (!connection) return nullptr;
    // Held by a shared_ptr from the start because ask() takes a weak one from it. begin() is
    // separate from the constructor so that it can fail with a reason.
    auto clipboard = std::make_shared<MutterClipboardImpl>(std::move(connection), std::move(callbacks));
    if (!clipboard->begin(why)) return nullptr;
    return clipboard;
}

std::shared_ptr<MutterSession> MutterSession::start(const Source& source, bool cursorAsMetadata,
                                                    Callbacks callbacks, std::string& why) {
    auto connection = MutterConnection::shared(why);
    if (!connection) return nullptr;
    auto session = std::make_shared<MutterSessionImpl>(std::move(connection), std::move(callbacks));
    // On failure begin() has already ended what it had opened and filled `why`, so dropping the
    // object is enough.
    if (!session->begin(source, cursorAsMetadata, why)) return nullptr;
    return session;
}

} // namespace quorvane::platform
