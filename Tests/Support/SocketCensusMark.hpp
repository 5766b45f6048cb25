#pragma once

#include "QuorvaneKit/Net/SocketTransport.hpp"
#include "Support/Inbox.hpp"

#include <gtest/gtest.h>

namespace quorvane::testing {

// The socket census as it stood when made, so that a test can check at its end that every lookup thread,
// socket descriptor and socket-loop registration made since has ended.
struct CensusMark {
    const int threads = SocketCensus::shared().threads();
    const int descriptors = SocketCensus::shared().descriptors();
    const int registrations = SocketCensus::shared().registrations();

    // Waits, with the generous limit, until the census is back at the mark at most.
    ::testing::AssertionResult allEnded() const {
        const auto& census = SocketCensus::shared();
        if (eventually([&] {
                return census.threads() <= threads && census.descriptors() <= descriptors &&
                       census.registrations() <= registrations;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << census.threads() << " threads, " << census.descriptors()
                                             << " fds, " << census.registrations() << " registrations";
    }
};

} // namespace quorvane::testing
