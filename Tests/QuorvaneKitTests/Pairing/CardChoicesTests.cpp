/*
 * Checks how the choices made for each Mac turn into session requests, how they are read from
 * JSON, and how a store keeps them in the defaults file. The store compares a change with the book
 * it holds in memory and, if they differ, writes the whole book. The tests therefore look in three
 * places: the store, the Defaults object it was given, and a second Defaults opened on the same
 * file. What cannot be understood on reading must come through a save unharmed, either in its
 * place or in a list kept aside.
 */
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Pairing/CardChoices.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::testing::TempFolder;
using Screen = CardChoices::Screen;
using OnEnd = CardChoices::OnEnd;
using Action = SessionEndAction;

namespace {

CardChoices readCard(std::string_view text) {
    return json::decodePayload<CardChoices>(asBytes(text));
}

// GoogleTest builds a new fixture for each test, so no stored choices pass from one to the next.
// The order of the members matters: file needs folder, and defaults needs file.
struct CardChoicesStoreTest : ::testing::Test {
    TempFolder folder;
    std::filesystem::path file = folder / "client.json";
    std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(file);
    // What a freshly started client would read.
    CardChoicesBook reopened() const {
        // A second Defaults on the same path shows what reached the disk, not what the shared
        // object holds in memory.
        return CardChoicesStore(std::make_shared<platform::Defaults>(file)).book();
    }
    void SetUp() override { FileLog::shared().setEcho(false); }
};

} // namespace

TEST(CardChoices, CardsAskForWhatTheyChangeOnly) {
    struct Case {
        CardChoices card;
        std::optional<SessionChoices> asked;
    };
    // A field left at mac asks for nothing, and a card with all three at their defaults gives no
    // request at all. Privacy wins over the other two: lit alone gives false in the first place,
    // but true with privacy, and an end of nothing becomes lock. logOut is sent as lock too.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{true, Screen::lit, OnEnd::nothing}, SessionChoices{true, true, Action::lock}},
        {{false, Screen::lit, OnEnd::mac}, SessionChoices{false, std::nullopt, std::nullopt}},
        {{false, Screen::dark, OnEnd::sleepDisplay},
         SessionChoices{true, std::nullopt, Action::sleepDisplay}},
        {{false, Screen::mac, OnEnd::logOut}, SessionChoices{std::nullopt, std::nullopt, Action::lock}},
        {{false, Screen::mac, OnEnd::nothing}, SessionChoices{std::nullopt, std::nullopt, Action::nothing}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].card.sessionChoices(), cases[i].asked) << "case " << i;
}

TEST(CardChoices, ReadingFallsBackFieldByField) {
    EXPECT_EQ(toString(json::encodePayload(CardChoices{})),
              R"({"onEnd":"mac","privacy":false,"screen":"mac"})");
    EXPECT_EQ(readCard(R"({"privacy":true,"screen":"dark","onEnd":"logOut"})"),
              (CardChoices{true, Screen::dark, OnEnd::logOut}));
    // Values this version cannot read fall back, and are kept as they were.
    const auto unread = readCard(R"({"privacy":"yes","screen":"dim","onEnd":7})");
    // isDefault goes by what the fields read as, so it holds even while unknown carries three raw
    // values.
    EXPECT_TRUE(unread.isDefault());
    EXPECT_EQ(unread.unknown, json::parse(R"({"privacy":"yes","screen":"dim","onEnd":7})"));
    EXPECT_EQ(unread.toJson(), json::parse(R"({"privacy":"yes","screen":"dim","onEnd":7})"));
    // A null and a missing key both read as the default and do not disturb the readable screen
    // beside them.
    EXPECT_EQ(readCard(R"({"privacy":null,"screen":"lit"})"), (CardChoices{false, Screen::lit, OnEnd::mac}));
    // Falling back works inside an object; an array in its place is an error.
    EXPECT_THROW(readCard("[true]"), json::JsonError);
}

TEST(CardChoices, BookHoldsOnlyChoicesThatDifferFromTheDefault) {
    CardChoicesBook book;
    book.set({false, Screen::dark, OnEnd::mac}, "Studio");
    EXPECT_EQ(book.choices("Studio").screen, Screen::dark);
    EXPECT_EQ(book.choices("studio"), CardChoices{});
    // Setting the default removes the entry instead of storing it.
    book.set(CardChoices{}, "Studio");
    EXPECT_TRUE(book.macs.empty());
    book.set({true, Screen::mac, OnEnd::mac}, "Studio");
    book.forget("Studio");
    book.forget("never there");
    EXPECT_EQ(book, CardChoicesBook{});
    // The leniency does not reach the book itself: an object without macs at the top throws.
    EXPECT_THROW(json::decodePayload<CardChoicesBook>(asBytes(R"({"studio":{}})")), json::JsonError);
}

TEST_F(CardChoicesStoreTest, ChangesReachTheDefaultsOnceAndSurviveARestart) {
    CardChoicesStore store(defaults);
    const CardChoices dark{false, Screen::dark, OnEnd::lock};
    store.set(dark, "Studio");
    store.set({true, Screen::mac, OnEnd::mac}, "Mini");
    EXPECT_EQ(reopened().choices("Studio"), dark);

    // Setting the same again writes nothing: a value planted behind the store's back stays.
    const auto planted = toBytes(R"({"macs":{}})");
    ASSERT_TRUE(defaults->setData(CardChoicesStore::key, planted));
    store.set(dark, "Studio");
    EXPECT_EQ(defaults->data(CardChoicesStore::key), planted);

    // Forgetting is a change, so the store writes its own book over the planted one. The count is
    // one because Studio comes back from memory, although the planted book was empty.
    store.forget("Mini");
    EXPECT_EQ(reopened().macs.size(), 1u);
    store.set(CardChoices{}, "Studio");
    EXPECT_TRUE(reopened().macs.empty());
}

TEST_F(CardChoicesStoreTest, UnreadableStoredValuesAreReadLenientlyAndNeverOverwrittenBlindly) {
    // An entry with only an unknown screen reads as the default for that Mac.
    ASSERT_TRUE(defaults->setData(CardChoicesStore::key, toBytes(R"({"macs":{"Studio":{"screen":"dim"}}})")));
    EXPECT_TRUE(CardChoicesStore(defaults).choices("Studio").isDefault());
    EXPECT_FALSE(CardChoicesStore(defaults).choices("Studio").sessionChoices());

    // An entry that is not an object is carried along, and the other Macs still read.
    ASSERT_TRUE(defaults->setData(CardChoicesStore::key,
                                  toBytes(R"({"macs":{"Old":[1,2],"Studio":{"privacy":true}}})")));
    {
        CardChoicesStore store(defaults);
        EXPECT_TRUE(store.choices("Studio").privacy);
        // Saving for Mini rewrites the whole book, which would lose Old if just the readable
        // entries were kept.
        store.set({false, Screen::lit, OnEnd::mac}, "Mini");
    }
    EXPECT_EQ(json::parse(*defaults->data(CardChoicesStore::key))["macs"]["Old"], json::parse("[1,2]"));

    // Bytes that are not JSON give an empty book and are kept aside before the first save.
    const auto garbage = toBytes("not json");
    ASSERT_TRUE(defaults->setData(CardChoicesStore::key, garbage));
    CardChoicesStore store(defaults);
    EXPECT_TRUE(store.book().macs.empty());
    // Loading must leave these bytes alone, since no other copy exists until the change below sets
    // them aside.
    EXPECT_EQ(defaults->data(CardChoicesStore::key), garbage);
    store.set({true, Screen::mac, OnEnd::mac}, "Studio");
    // The bytes are kept as base64 text, in an array that has room for further values.
    EXPECT_EQ(defaults->value("cardChoicesUnreadable"),
              json::Value::array({platform::base64Encode(garbage)}));
    EXPECT_TRUE(reopened().choices("Studio").privacy);
}

TEST_F(CardChoicesStoreTest, AFailedSaveKeepsWhatIsStored) {
    CardChoicesStore store(defaults);
    const CardChoices privacy{true, Screen::mac, OnEnd::mac};
    store.set(privacy, "Studio");
    const auto saved = defaults->data(CardChoicesStore::key);

    // A name that JSON cannot carry makes encoding fail.
    store.set(privacy, std::string("Bad\xff", 4));
    EXPECT_EQ(defaults->data(CardChoicesStore::key), saved);
    EXPECT_EQ(reopened().choices("Studio"), privacy);
    // Takes the bad name out of the store again, so that it cannot spoil the encoding of the saves
    // below.
    store.forget(std::string("Bad\xff", 4));

    // A write that fails leaves the stored book alone; the next change saves the lot.
    std::filesystem::remove(file);
    // A directory in the file's place makes the write fail.
    std::filesystem::create_directory(file);
    store.set({false, Screen::dark, OnEnd::mac}, "Mini");
    EXPECT_EQ(defaults->data(CardChoicesStore::key), saved);
    EXPECT_EQ(store.choices("Mini").screen, Screen::dark);
    std::filesystem::remove(file);
    // Mini already has this choice in memory, yet it must be written now: equal values may be
    // skipped only if the last save succeeded.
    store.set({false, Screen::dark, OnEnd::mac}, "Mini");
    EXPECT_EQ(reopened().choices("Mini").screen, Screen::dark);
    EXPECT_EQ(reopened().choices("Studio"), privacy);
}

TEST_F(CardChoicesStoreTest, StoredValuesThatAreNotDataAreKeptAsideAndAccumulate) {
    // Neither value is stored as data. The second has the shape of a book, but it is still not
    // read as one.
    const std::vector<json::Value> damaged = {json::Value("neither base64 nor choices"),
                                              json::parse(R"({"macs":{"Studio":{"privacy":true}}})")};
    for (const auto& value : damaged) {
        ASSERT_TRUE(defaults->set(CardChoicesStore::key, value));
        CardChoicesStore store(defaults);
        EXPECT_TRUE(store.book().macs.empty());
        // Nothing is written until the first change.
        EXPECT_EQ(defaults->value(CardChoicesStore::key), value);
        store.set({true, Screen::mac, OnEnd::mac}, "Mini");
        EXPECT_TRUE(reopened().choices("Mini").privacy);
    }
    // The second round adds to the list of the first, so both values are there in the order they
    // were met.
    EXPECT_EQ(defaults->value("cardChoicesUnreadable"), json::Value(damaged));
}

TEST_F(CardChoicesStoreTest, FieldsANewerVersionStoredSurviveAChange) {
    ASSERT_TRUE(defaults->setData(
        CardChoicesStore::key,
        toBytes(
            R"({"macs":{"Studio":{"privacy":false,"tint":"blue"},"Mini":{"screen":"dark"}},"order":["Mini"]})")));
    {
        CardChoicesStore store(defaults);
        EXPECT_EQ(store.choices("Studio").unknown, json::parse(R"({"tint":"blue"})"));
        // This card is built from scratch and carries no tint, so set has to take the unknown
        // field over from the entry it replaces.
        store.set({true, Screen::lit, OnEnd::lock}, "Studio");
    }
    const auto saved = json::parse(*defaults->data(CardChoicesStore::key));
    EXPECT_EQ(saved["order"], json::parse(R"(["Mini"])"));
    EXPECT_EQ(saved["macs"]["Studio"]["tint"], "blue");
    EXPECT_EQ(saved["macs"]["Studio"]["screen"], "lit");
    EXPECT_EQ(saved["macs"]["Mini"]["screen"], "dark");
}

// A value a later version gave a known field ("screen": "dim") reads as the fallback and is written back as
// it was, whatever else changes, until the field itself is changed here.
TEST_F(CardChoicesStoreTest, ValuesANewerVersionStoredSurviveAChangeUntilTheirFieldIsSet) {
    ASSERT_TRUE(defaults->setData(
        CardChoicesStore::key,
        toBytes(
            R"({"macs":{"Studio":{"privacy":false,"screen":"dim","onEnd":"hibernate"},"Mini":{"screen":"x"}}})")));
    {
        CardChoicesStore store(defaults);
        // A change for another Mac writes Studio and Mini again too, so their unread values
        // already go through a save here.
        store.set({false, Screen::lit, OnEnd::mac}, "Other");
        auto studio = store.choices("Studio");
        studio.privacy = true;
        // The copy still has the fallback mac for "dim", and handing that back counts as no change
        // to the screen.
        store.set(studio, "Studio");
    }
    auto saved = json::parse(*defaults->data(CardChoicesStore::key));
    EXPECT_EQ(saved["macs"]["Studio"], json::parse(R"({"privacy":true,"screen":"dim","onEnd":"hibernate"})"));
    // Mini was never set, but saving fills in its missing fields with the defaults beside the kept
    // "x".
    EXPECT_EQ(saved["macs"]["Mini"], json::parse(R"({"privacy":false,"screen":"x","onEnd":"mac"})"));
    {
        CardChoicesStore store(defaults);
        auto studio = store.choices("Studio");
        studio.privacy = false;
        // Going from the fallback mac to dark is a real change, so "dim" gives way; onEnd is not
        // touched, so "hibernate" stays.
        studio.screen = Screen::dark;
        store.set(studio, "Studio");
    }
    saved = json::parse(*defaults->data(CardChoicesStore::key));
    EXPECT_EQ(saved["macs"]["Studio"],
              json::parse(R"({"privacy":false,"screen":"dark","onEnd":"hibernate"})"));
}
