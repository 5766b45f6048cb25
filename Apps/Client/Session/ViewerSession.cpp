/*
 * Builds the media for one connection attempt, puts its parts into the session setup and makes the
 * session from it. The setup is a copy that is changed here and then moved into the session.
 */
#include "Client/Session/ViewerSession.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

namespace quorvane::client {

ViewerSession ViewerSession::make(ClientSession::Setup base, const MediaSwitches& switches,
                                  std::shared_ptr<platform::DispatchQueue> soundQueue,
                                  AudioPlayer::MakeOutput makeOutput, const Aids& aids) {
    auto log =
        base.log ? FrameDecoder::Log(base.log) : FrameDecoder::Log([](std::string_view l) { qlog(l); });
    ViewerSession out;
    out.media = std::make_shared<SessionMedia>(switches, log, base.clock);
    base.decoder = out.media->decoder;
    base.sink = out.media->screen;
    // The media is captured weakly, so this factory does not keep it alive; a sound failure that
    // comes after it is gone is dropped.
    base.makeSound = [switches, log, makeOutput, soundQueue,
                      media = std::weak_ptr<SessionMedia>(out.media)]() -> std::shared_ptr<SoundSink> {
        return AudioPlayer::make(switches, log, makeOutput, soundQueue, [media] {
            if (const auto m = media.lock()) m->soundFailed();
        });
    };
    base.fec = !switches.noFec;
    base.moreCapabilities = ClientSession::moreCapabilities;
    // Runs after the parts above are set and before the setup is moved away, so an aid can wrap or
    // replace them.
    if (aids) aids(base);
    out.session = ClientSession::make(std::move(base));
    return out;
}

} // namespace quorvane::client
