/*
 * Reads an ordinary file piece by piece and sends it as an offer, data and an end, then waits for
 * the peer's result. start() sends the offer and pump() fills the window; each acknowledgement
 * reaching handle() frees room and pumps again. Every way to end goes through finish(), which
 * closes the file and reports once. The owner should set the callbacks before start(), since the
 * first messages leave inside that call.
 */
#include "QuorvaneKit/Files/FileSender.hpp"

#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Files/FileNames.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvane {

FileSendOperation::FileSendOperation(std::uint32_t id, const std::filesystem::path& file,
                                     std::optional<std::string> name)
    : id_(id) {
    // O_CLOEXEC keeps the descriptor from programs started later, and O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first because close may change errno. The destructor does not run when a
        // constructor throws, so each refusal here closes fd itself.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), file.string());
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw WireError("folders cannot be sent yet");
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw WireError("only ordinary files can be sent");
    }
    fd_ = fd;
    name_ = name ? *name : PathText::lastComponent(file.string());
    size_ = std::uint64_t(info.st_size);
    modified_ = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
}

FileSendOperation::~FileSendOperation() {
    if (fd_ >= 0) ::close(fd_);
}

void FileSendOperation::start() {
    if (finished_) return;
    emit(FileOffer{id_, name_, size_, modified_});
    pump();
}

void FileSendOperation::pump() {
    while (!finished_ && !ended_) {
        // An empty file arrives here at once: its offer is followed by the end with no data
        // between.
        if (sent_ == size_) {
            // Set before sending, so an acknowledgement handled inside send cannot make a second
            // end.
            ended_ = true;
            emit(FileEnd{id_});
            return;
        }
        // acked_ never passes sent_, so the subtraction cannot wrap. The test comes before the
        // read, so the bytes in flight may pass the window by less than one chunk.
        if (sent_ - acked_ >= FileTransfer::window) return;
        const std::uint64_t want = std::min<std::uint64_t>(size_ - sent_, FileTransfer::chunk);
        // Read into the middle of a block of its own: its record is made around it, where it lies.
        Bytes block(FileTransfer::recordRoomBefore + want + FileTransfer::recordRoomAfter);
        ssize_t got;
        do {
            // Reads at an explicit offset, so a retry after a signal starts at the same place. A
            // short read only makes a smaller piece.
            got = ::pread(fd_, block.data() + FileTransfer::recordRoomBefore, want, off_t(sent_));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            emit(FileCancel{id_});
            return finish(Failed{"the file could not be read"});
        }
        if (got == 0) {
            // Shorter now than when it was announced.
            emit(FileCancel{id_});
            return finish(Failed{"the file changed while it was being sent"});
        }
        FileData piece{id_, sent_,
                       HeldBytes::withRoom(std::move(block), FileTransfer::recordRoomBefore, std::size_t(got))};
        // Moved on after the piece took its offset but before it is sent, so an acknowledgement
        // arriving inside send is counted in full.
        sent_ += std::uint64_t(got);
        emit(std::move(piece));
    }
}

void FileSendOperation::handle(const ControlMessage& message) {
    if (finished_) return;
    if (const auto* ack = message.as<FileAck>(); ack && ack->id == id_) {
        // Never backwards, never past what was sent: a peer acknowledging bytes it never got moves nothing.
        acked_ = std::max(acked_, std::min(ack->received, sent_));
        if (onProgress) onProgress(acked_);
        return pump();
    }
    if (const auto* result = message.as<FileResult>(); result && result->id == id_) {
        if (result->status == FileResult::saved) return finish(Saved{result->savedAs.value_or(name_)});
        return finish(Failed{result->detail.value_or("the computer did not take the file")});
    }
    if (const auto* cancel = message.as<FileCancel>(); cancel && cancel->id == id_)
        return finish(Failed{"the computer stopped the transfer"});
}

// Tells the peer, then settles with the same text that FileRecord::stopped() compares against.
void FileSendOperation::cancel() {
    if (finished_) return;
    emit(FileCancel{id_});
    finish(Failed{std::string(cancelled)});
}

// Sends no cancel, as there is no connection left to carry it.
void FileSendOperation::connectionLost(const std::string& reason) {
    if (finished_) return;
    finish(Failed{reason});
}

void FileSendOperation::finish(Outcome outcome) {
    if (finished_) return;
    // Set before onDone runs, so a cancel or message from inside the callback does nothing.
    finished_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (onDone) onDone(outcome);
}

std::string FileSendOperation::describe(const Outcome& outcome) {
    if (const auto* saved = std::get_if<Saved>(&outcome)) return "saved(as: \"" + saved->as + "\")";
    return "failed(\"" + std::get<Failed>(outcome).reason + "\")";
}

} // namespace quorvane
