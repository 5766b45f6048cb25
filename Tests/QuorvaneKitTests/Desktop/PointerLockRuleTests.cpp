/*
 * Checks when the pointer is locked to the view and when it is let go. The host, a click and the
 * user's toggle all feed one PointerLockRule, which returns the change to carry out or nothing,
 * and remembers in origin who caused the lock. That origin decides who may end it.
 */
#include "QuorvaneKit/Desktop/PointerLockRule.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Change = PointerLockRule::Change;
using Origin = PointerLockRule::Origin;

TEST(PointerLockRule, HostHoldWaitsForAClickWhenItCannotLockAndReleasesWhenTheHostLetsGo) {
    PointerLockRule rule;
    EXPECT_EQ(rule.host(true, false), std::nullopt);
    EXPECT_TRUE(rule.waitsForClick);
    EXPECT_EQ(rule.host(true, true), std::nullopt); // a repeat changes nothing
    EXPECT_EQ(rule.click(false), std::nullopt);
    // The click completes the host's request, so the origin is host and the host's letting go
    // releases the lock.
    EXPECT_EQ(rule.click(true), Change::lock);
    EXPECT_EQ(rule.origin, Origin::host);
    EXPECT_FALSE(rule.waitsForClick);
    EXPECT_EQ(rule.host(false, true), Change::release);
    EXPECT_FALSE(rule.locked());
}

TEST(PointerLockRule, AHandLockSurvivesTheHostAndAReleaseByHandWaitsForTheNextClick) {
    PointerLockRule rule;
    EXPECT_EQ(rule.toggle(true), Change::lock);
    EXPECT_EQ(rule.host(true, true), std::nullopt);
    EXPECT_EQ(rule.host(false, true), std::nullopt);
    EXPECT_EQ(rule.origin, Origin::hand);
    EXPECT_EQ(rule.host(true, true), std::nullopt);
    EXPECT_EQ(rule.toggle(true), Change::release);
    // The host still holds the pointer, so after a release by hand the rule waits for a click
    // instead of locking again at once.
    EXPECT_TRUE(rule.waitsForClick);
    EXPECT_EQ(rule.click(true), Change::lock);
    EXPECT_EQ(rule.forceRelease(), Change::release);
    EXPECT_EQ(rule.forceRelease(), std::nullopt);
}

TEST(PointerLockRule, AlwaysRelativeLocksOnAnyClickAndKeepsAHostLock) {
    PointerLockRule rule(true);
    EXPECT_EQ(rule.click(true), Change::lock);
    EXPECT_EQ(rule.origin, Origin::click);
    EXPECT_EQ(rule.reset(), Change::release);
    EXPECT_TRUE(rule.alwaysRelative);
    EXPECT_EQ(rule.host(true, true), Change::lock);
    // With alwaysRelative set, the host's letting go does not end a lock, even one the host began.
    EXPECT_EQ(rule.host(false, true), std::nullopt);
    EXPECT_TRUE(rule.locked());
    EXPECT_EQ(rule.reset(), Change::release);
    EXPECT_EQ(rule.reset(), std::nullopt);
    EXPECT_EQ(rule.toggle(false), std::nullopt);
}
