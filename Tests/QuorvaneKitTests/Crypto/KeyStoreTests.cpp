/*
 * Checks that device keys are made once and then reused, and that small named notes survive
 * overwriting and competing writers. Most tests pass a vault in a temporary folder of their own,
 * so they share no state. Threads, separate processes and deliberately bad stored data test the
 * cases where a key or note could be lost or replaced.
 */
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "Support/Processes.hpp"
#include "Support/TempFolder.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <vector>

namespace quorvane {
namespace {

using platform::KeyVault;
using quorvane::testing::TempFolder;
using quorvane::testing::TempHome;

TEST(KeyStoreTests, FirstUseMakesAKeyThatLaterCallsReturn) {
    TempHome home;
    // The flag picks the account name: false gives "host" and true gives "host-scratch", as the
    // literal names used below confirm. The two accounts must hold different keys.
    const DeviceKey first = KeyStore::deviceKey(KeyStore::account(KeyStore::hostAccount, false));
    const DeviceKey again = KeyStore::deviceKey("host");
    EXPECT_EQ(again.rawRepresentation(), first.rawRepresentation());
    EXPECT_EQ(again.publicKey(), first.publicKey());

    const DeviceKey scratch = KeyStore::deviceKey(KeyStore::account(KeyStore::hostAccount, true));
    EXPECT_NE(scratch.publicKey(), first.publicKey());
    EXPECT_EQ(KeyStore::deviceKey("host-scratch").publicKey(), scratch.publicKey());
}

TEST(KeyStoreTests, ConcurrentFirstCallsAgreeOnOneKey) {
    TempFolder temp;
    const KeyVault vault(temp / "vault");
    std::vector<std::future<Bytes>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async,
                                   [&] { return KeyStore::deviceKey("client", vault).publicKeyBytes(); }));
    // The main thread joins the race as a ninth caller. A caller that loses must return the stored
    // key, not one it made itself.
    const Bytes expected = KeyStore::deviceKey("client", vault).publicKeyBytes();
    for (auto& call : calls)
        EXPECT_EQ(call.get(), expected);
}

TEST(KeyStoreTests, StoredValueOfWrongLengthFailsAndIsKept) {
    TempFolder temp;
    const KeyVault vault(temp / "vault");
    // One byte short of 32, planted directly in the vault because deviceKey would not store such a
    // value.
    ASSERT_EQ(vault.add(KeyStore::deviceKeyService, "host", Bytes(31, 7)), KeyVault::success);
    try {
        KeyStore::deviceKey("host", vault);
        FAIL() << "expected a failure";
    } catch (const platform::CryptoError& error) {
        // Says which item to look at.
        EXPECT_NE(std::string(error.what()).find(std::string(KeyStore::deviceKeyService) + " for host"),
                  std::string::npos)
            << error.what();
    }
    // The bad value must still be there: writing a new key over it would silently change the
    // device's identity.
    Bytes stored;
    ASSERT_EQ(vault.read(KeyStore::deviceKeyService, "host", stored), KeyVault::success);
    EXPECT_EQ(stored, Bytes(31, 7));
}

TEST(KeyStoreTests, UnreadableStoreReportsFailure) {
    TempFolder temp;
    // A plain file where the vault expects a folder makes access fail even for the super-user,
    // which permissions would not.
    std::ofstream(temp / "notAFolder") << "x";
    const KeyVault vault(temp / "notAFolder");
    try {
        KeyStore::deviceKey("host", vault);
        FAIL() << "expected a failure";
    } catch (const KeyStore::Failure& failure) {
        EXPECT_EQ(failure.status(), KeyVault::ioError);
    }
    EXPECT_EQ(KeyStore::Failure(-12345).description(), "key store error -12345");
    // Saving a note reports the same trouble by returning false, where deviceKey throws.
    EXPECT_FALSE(KeyStore::saveNote(toBytes("n"), "note", vault));
}

TEST(KeyStoreTests, NotesKeepTheLastValue) {
    TempFolder temp;
    const KeyVault vault(temp / "vault");
    EXPECT_FALSE(KeyStore::note("never", vault).has_value());
    EXPECT_TRUE(KeyStore::saveNote(toBytes("one"), "n", vault));
    EXPECT_TRUE(KeyStore::saveNote(toBytes("two"), "n", vault));
    EXPECT_EQ(KeyStore::note("n", vault), toBytes("two"));
}

TEST(KeyStoreTests, NotesSavedByTwoProcessesAtOnceAreAllKept) {
    TempFolder temp;
    const KeyVault vault(temp / "vault");
    constexpr int notes = 200;
    // Both processes write the same 200 names in the same order, so their saves collide often.
    // Either writer's value may win, and only a missing note counts as lost.
    const int failed = quorvane::testing::failuresInProcesses(2, [&](int writer) {
        for (int i = 0; i < notes; ++i)
            if (!KeyStore::saveNote(toBytes("from " + std::to_string(writer)), "note-" + std::to_string(i),
                                    vault))
                return false;
        return true;
    });
    EXPECT_EQ(failed, 0);
    int lost = 0;
    for (int i = 0; i < notes; ++i)
        lost += !KeyStore::note("note-" + std::to_string(i), vault).has_value();
    EXPECT_EQ(lost, 0);
}

TEST(KeyStoreTests, KeyIDIsSixteenHexDigitsOfTheDigest) {
    // A fixed input pins the exact digits, so a change in how IDs are derived shows up here. The
    // random key below checks only length and lower-case hex.
    EXPECT_EQ(KeyID::of(Bytes(32, 0)), "66687aadf862bd77");
    const std::string id = KeyID::of(DeviceKey().publicKeyBytes());
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(KeyStoreTests, DeviceKeyRoundTripsItsRawForm) {
    const DeviceKey key;
    const DeviceKey copy(key.rawRepresentation());
    EXPECT_EQ(copy.publicKey(), key.publicKey());
    // A raw key of the wrong length is rejected on construction, not cut to size.
    EXPECT_THROW(DeviceKey(Bytes(33, 1)), platform::CryptoError);
}

} // namespace
} // namespace quorvane
