/*
 * Presents a virtual HID device to the kernel by exchanging uhid events over one descriptor. The
 * maker opens the path, wraps the descriptor in a device object and has it register itself; only
 * then does a reader thread start. Input reports are written straight from the calling thread,
 * while the reader waits for kernel requests, hands them to the handlers and writes the replies. A
 * separate eventfd tells the reader to stop when the object is destroyed.
 */
#include "Platform/Input/VirtualHid.hpp"

#include <linux/input.h>
#include <linux/uhid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace quorvane::platform {

namespace {

// One write carries one whole event, so a short write counts as failure and is not continued. An
// interrupted write is simply repeated.
bool writeEvent(int fd, const uhid_event& event) {
    for (;;) {
        const auto n = ::write(fd, &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Owns the descriptor from construction on, so it is closed even when create fails.
class UhidDevice final : public VirtualHidDevice {
public:
    UhidDevice(int fd, Handlers handlers)
        : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC)), handlers_(std::move(handlers)) {}

    ~UhidDevice() override {
        // The kernel is told first, while the descriptor is still open, that the device goes away.
        // The stop signal follows, because the reader's poll has no timeout.
        uhid_event event{};
        event.type = UHID_DESTROY;
        writeEvent(fd_, event);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();
            else
                reader_.join();
        }
        ::close(stop_);
        ::close(fd_);
    }

    bool create(const HidIdentity& identity, std::string& why) {
        // The constructor cannot report that the eventfd was not made, so the check is here,
        // before the kernel hears of the device.
        if (stop_ < 0) {
            why = "no event descriptor";
            return false;
        }
        // Must come before the copy below, as rd_data holds exactly this many bytes.
        if (identity.descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
            why = "report descriptor too long";
            return false;
        }
        uhid_event event{};
        event.type = UHID_CREATE2;
        auto& c = event.u.create2;
        // The event starts zeroed and one byte less than the field is copied, so a long text is
        // cut but stays terminated: name has 128 bytes and takes at most 127.
        std::strncpy(reinterpret_cast<char*>(c.name), identity.name.c_str(), sizeof c.name - 1);
        std::strncpy(reinterpret_cast<char*>(c.uniq), identity.serial.c_str(), sizeof c.uniq - 1);
        std::strncpy(reinterpret_cast<char*>(c.phys), "quorvane", sizeof c.phys - 1);
        c.rd_size = static_cast<std::uint16_t>(identity.descriptor.size());
        c.bus = BUS_USB;
        c.vendor = identity.vendor;
        c.product = identity.product;
        c.version = 0x100;
        c.country = 0;
        std::copy(identity.descriptor.begin(), identity.descriptor.end(), c.rd_data);
        if (!writeEvent(fd_, event)) {
            why = std::string("the device could not be created (") + std::strerror(errno) + ")";
            return false;
        }
        // Started only after the kernel accepted the device; a failed create leaves no thread to
        // join.
        reader_ = std::thread([this] { read(); });
        return true;
    }

    bool send(ByteView report) override {
        // An oversized report is refused whole, since a cut one would no longer match the report
        // descriptor.
        if (report.size() > UHID_DATA_MAX) return false;
        uhid_event event{};
        event.type = UHID_INPUT2;
        event.u.input2.size = static_cast<std::uint16_t>(report.size());
        std::copy(report.begin(), report.end(), event.u.input2.data);
        return writeEvent(fd_, event);
    }

private:
    // Blocks on the device and the stop signal only; never wakes up to look.
    void read() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the device, so requests still waiting are left unanswered once the
            // object is being destroyed.
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            // Zeroed on each round, so fields that a short read did not reach are 0 and not left
            // over from the event before.
            uhid_event event{};
            const auto n = ::read(fd_, &event, sizeof event);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            // Every kernel event starts with its type; shorter reads are not trusted further.
            if (static_cast<std::size_t>(n) < sizeof event.type) continue;
            handle(event, static_cast<std::size_t>(n));
        }
    }

    void handle(const uhid_event& event, std::size_t length) {
        switch (event.type) {
        case UHID_OUTPUT: {
            // The size is taken from the event, so it is capped to the data field and then checked
            // against the bytes that were really read.
            const auto size = std::min<std::size_t>(event.u.output.size, UHID_DATA_MAX);
            if (length < offsetof(uhid_event, u.output.data) + size) return;
            if (handlers_.output && size > 0) handlers_.output(ByteView(event.u.output.data, size));
            return;
        }
        case UHID_GET_REPORT: {
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            // The kernel matches a reply to its request by this id, and the program that asked
            // waits for it or for a timeout. That is why the unsupported case also sends a reply.
            reply.u.get_report_reply.id = event.u.get_report.id;
            std::optional<Bytes> answer;
            if (event.u.get_report.rtype == UHID_FEATURE_REPORT && handlers_.feature)
                answer = handlers_.feature(event.u.get_report.rnum);
            // An answer too large for the reply is treated like no answer.
            if (answer && answer->size() <= UHID_DATA_MAX) {
                reply.u.get_report_reply.err = 0;
                reply.u.get_report_reply.size = static_cast<std::uint16_t>(answer->size());
                std::copy(answer->begin(), answer->end(), reply.u.get_report_reply.data);
            } else {
                reply.u.get_report_reply.err = EOPNOTSUPP;
            }
            writeEvent(fd_, reply);
            return;
        }
        case UHID_SET_REPORT: {
            // Here the data starts at byte 12 of the event, so a size of 8 needs at least 20 bytes
            // read before the handler is called.
            const auto size = std::min<std::size_t>(event.u.set_report.size, UHID_DATA_MAX);
            if (event.u.set_report.rtype == UHID_OUTPUT_REPORT && handlers_.output && size > 0 &&
                length >= offsetof(uhid_event, u.set_report.data) + size)
                handlers_.output(ByteView(event.u.set_report.data, size));
            // Sent after the handler has returned, so a slow output handler keeps the writing
            // program waiting.
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = event.u.set_report.id;
            reply.u.set_report_reply.err = 0;
            writeEvent(fd_, reply);
            return;
        }
        // Other events, such as start, stop, open and close, expect no reply.
        default:
            return;
        }
    }

    int fd_;
    int stop_;
    Handlers handlers_;
    std::thread reader_;
};

} // namespace

std::shared_ptr<VirtualHidDevice> UhidMaker::over(int fd, const HidIdentity& identity,
                                                  VirtualHidDevice::Handlers handlers, std::string& why) {
    // From here the device object holds the descriptor; returning null below drops the object,
    // which closes it.
    auto device = std::make_shared<UhidDevice>(fd, std::move(handlers));
    if (!device->create(identity, why)) return nullptr;
    return device;
}

std::shared_ptr<VirtualHidDevice> UhidMaker::make(const HidIdentity& identity,
                                                  VirtualHidDevice::Handlers handlers, std::string& why) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = path_ + " cannot be opened (" + std::strerror(errno) + ")";
        return nullptr;
    }
    // No close is needed here on failure, because over has taken the descriptor.
    return over(fd, identity, std::move(handlers), why);
}

} // namespace quorvane::platform
