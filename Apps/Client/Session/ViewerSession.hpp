#pragma once

#include "Client/Session/AudioPlayer.hpp"
#include "Client/Session/MediaSwitches.hpp"
#include "Client/Session/SessionMedia.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <memory>

namespace quorvane::client {

// One connection attempt of the viewer: the module's session engine wired to this viewer's decoder, screen,
// test aids and sound player.
struct ViewerSession {
    std::shared_ptr<SessionMedia> media;
    std::shared_ptr<ClientSession> session;

    // `base` brings the transports, the link judge, the queues and the clock; the picture, sound and test-aid
    // parts are filled in here. The sound player starts and stops on `soundQueue`.
    static ViewerSession make(ClientSession::Setup base, const MediaSwitches& switches,
                              std::shared_ptr<platform::DispatchQueue> soundQueue,
                              AudioPlayer::MakeOutput makeOutput = {});
};

} // namespace quorvane::client
