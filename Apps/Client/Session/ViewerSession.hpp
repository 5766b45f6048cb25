#pragma once

#include "Client/Session/AudioPlayer.hpp"
#include "Client/Session/MediaSwitches.hpp"
#include "Client/Session/SessionMedia.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <functional>
#include <memory>

namespace quorvane::client {

// One connection attempt of the viewer: the module's session engine wired to this viewer's decoder, screen
// and sound player.
struct ViewerSession {
    std::shared_ptr<SessionMedia> media;
    std::shared_ptr<ClientSession> session;
    // Starts the attempt once its hello is ready; none: the session dials the host (`session->start`).
    std::function<void(const ClientSession::Start&)> begin;

    // Adds test aids to a session's setup once its decoder and screen are in it (see Client/Diagnostics).
    using Aids = std::function<void(ClientSession::Setup&)>;

    // `base` brings the transports, the link judge, the queues and the clock; the picture and sound parts are
    // filled in here, then `aids` has its turn. The sound player starts and stops on `soundQueue`.
    static ViewerSession make(ClientSession::Setup base, const MediaSwitches& switches,
                              std::shared_ptr<platform::DispatchQueue> soundQueue,
                              AudioPlayer::MakeOutput makeOutput = {}, const Aids& aids = {});
};

} // namespace quorvane::client
