#pragma once

#include "QuorvaneKit/Net/SocketTransport.hpp"
#include "Support/Inbox.hpp"

#include <gtest/gtest.h>

namespace quorvane::testing {

// The socket census as it stood when made, so that a test can check at its end that every socket thread and
// descriptor made since has ended.
struct CensusMark {
    const int threads = SocketCensus::shared().threads();
    const int descriptors = SocketCensus::shared().descriptors();

    // Waits, with the generous limit, until the census is back at the mark at most.
    ::testing::AssertionResult allEnded() const {
        const auto& census = SocketCensus::shared();
        if (eventually([&] { return census.threads() <= threads && census.descriptors() <= descriptors; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << census.threads() << " threads, " << census.descriptors() << " fds";
    }
};

} // namespace quorvane::testing
