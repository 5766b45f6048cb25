/*
 * Checks the host's command line from the switch table down to the settings it yields. One half
 * walks HostOptions::table(), so a row added there is tested without a new case: its arguments are
 * built, parsed, and looked up in the help text. The other half parses fixed lines and compares
 * the values, refusal texts and flags that come out. A parse gives options, a refusal, or a
 * request for help, which is why a failure without a refusal prints "help".
 */
#include "Host/App/HostOptions.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::host {
namespace {

// Keeps the table's own order, since the comparison with the written list is by position.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& row : HostOptions::table())
        out.emplace_back(row.name);
    return out;
}

// A value each kind of switch reads.
std::vector<std::string> given(const switches::Switch<HostOptions>& row) {
    const std::string name(row.name);
    // The codec takes a word from a fixed set, so neither "some text" nor "7" would be read; this
    // must come before the choice by kind.
    if (name == "--codec") return {name, "h264"};
    switch (row.spec().kind) {
    case switches::Kind::plain:
        return {name};
    case switches::Kind::text:
        return {name, "some text"};
    // Every remaining kind gets "7", which has to lie inside each such switch's range, as it does
    // in the 0 to 99999 of --expfps. A kind that refuses 7 needs a case of its own.
    default:
        return {name, "7"};
    }
}

// The list is compared whole and in order, so adding, removing or moving a row in the table fails
// here until the list follows. --help and --help-all are not rows, though parse() knows them.
TEST(HostOptions, TheSwitchesAreTheSystemsOwnNames) {
    // Scripts, tests and benchmarks start the host with these; a name never changes.
    EXPECT_EQ(names(), (std::vector<std::string>{"--blackout",
                                                 "--bottleneck",
                                                 "--codec",
                                                 "--devices-may",
                                                 "--drop",
                                                 "--encoder",
                                                 "--expfps",
                                                 "--force-size",
                                                 "--gamepad-selftest",
                                                 "--gesture-test",
                                                 "--grace",
                                                 "--keep-speakers",
                                                 "--locked-for-files",
                                                 "--log",
                                                 "--log-keys",
                                                 "--loopback-test",
                                                 "--native-size",
                                                 "--nearby-auto-allow",
                                                 "--no-cursor",
                                                 "--no-fec",
                                                 "--no-input",
                                                 "--no-rate-limit",
                                                 "--no-sharpen",
                                                 "--old-rate-control",
                                                 "--picture-times",
                                                 "--print-pairing-code",
                                                 "--scratch",
                                                 "--set-login-agent",
                                                 "--shared-display",
                                                 "--show",
                                                 "--show-guide",
                                                 "--slow-folders",
                                                 "--stand-in-pads",
                                                 "--start-bitrate",
                                                 "--still-test",
                                                 "--tailscale-only",
                                                 "--test-window",
                                                 "--test-window-after",
                                                 "--turn-on-start-at-login",
                                                 "--update-feed",
                                                 "--verbose",
                                                 "--write-pairing-code"}));
}

TEST(HostOptions, EverySwitchReadsAloneAndSetsAFieldOfItsOwn) {
    // Never filled by a parse: it only lends the addresses of its fields.
    HostOptions probe;
    std::set<const void*> fields;
    for (const auto& row : HostOptions::table()) {
        const auto arguments = given(row);
        const auto parsed = HostOptions::parse(arguments);
        // Has to stop the test on failure, because the next check reads through parsed.options.
        ASSERT_TRUE(parsed.options) << row.name << ": " << parsed.refusal.value_or("help");
        // Printing the code is how a host run from a terminal pairs: it is no test switch.
        EXPECT_EQ(parsed.options->anySwitch, row.name != std::string("--print-pairing-code")) << row.name;
        EXPECT_FALSE(row.help.empty()) << row.name;
        // The value is the placeholder the help shows, such as TIER for --codec, and exactly the
        // plain switches go without one.
        EXPECT_EQ(row.value.empty(), row.spec().kind == switches::Kind::plain) << row.name;
        // Each row holds one of several accessor types, and each returns a reference into the
        // options it is given. Taking the address as const void* lets fields of different types
        // share one set.
        const void* field = std::visit([&](auto reach) -> const void* { return &reach(probe); }, row.field);
        // insert() reports false for an address already present, which means two rows write the
        // same field.
        EXPECT_TRUE(fields.insert(field).second) << row.name << " sets the field of another switch";
    }
}

TEST(HostOptions, ValuesReachThePartsThatUseThem) {
    const std::vector<std::string> line{
        "--tailscale-only", "--grace",  "15", "--no-input", "--blackout", "--no-sharpen", "--codec",
        "h264-software",    "--expfps", "30", "--log",      "/x/h.log",   "--drop",       "2.5"};
    const auto parsed = HostOptions::parse(line);
    ASSERT_TRUE(parsed.options) << parsed.refusal.value_or("help");
    const auto& options = *parsed.options;
    quorvane::testing::TempFolder folder;
    // The store is a file in a new temporary folder, so no settings saved earlier can mix with the
    // switches. The folder is declared first and therefore outlives the preferences.
    const HostPreferences preferences(std::make_shared<platform::Defaults>(folder / "host.json"),
                                      options.preferences);
    EXPECT_FALSE(preferences.localNetwork());
    // No switch on the line speaks of this one, nor of noCursor and scratch below: they show that
    // the others leave their neighbours alone.
    EXPECT_TRUE(preferences.matchClient());
    EXPECT_EQ(preferences.graceSeconds(), 15);
    EXPECT_TRUE(preferences.blackout());
    EXPECT_TRUE(preferences.switches().noInput);
    EXPECT_TRUE(options.capture.noSharpen);
    EXPECT_FALSE(options.capture.noCursor);
    EXPECT_EQ(options.capture.expectedFps, 30);
    EXPECT_EQ(options.codecTier, EncoderTier::h264Software);
    EXPECT_EQ(options.log, "/x/h.log");
    // 2.5 has an exact binary form, so plain equality needs no tolerance.
    EXPECT_EQ(options.drop, 2.5);
    EXPECT_FALSE(options.scratch);

    const auto plain = HostOptions::parse(std::vector<std::string>{});
    ASSERT_TRUE(plain.options);
    EXPECT_FALSE(plain.options->anySwitch) << "a copy started by hand opens its log early and may be moved";
    // `make run-host`'s host offers to install as one started by hand does; with a test switch beside, not.
    EXPECT_FALSE(HostOptions::parse(std::vector<std::string>{"--print-pairing-code"}).options->anySwitch);
    EXPECT_TRUE(
        HostOptions::parse(std::vector<std::string>{"--print-pairing-code", "--verbose"}).options->anySwitch);
    EXPECT_FALSE(plain.options->codecTier);
    EXPECT_FALSE(plain.options->capture.expectedFps);
}

TEST(HostOptions, WordsAndRangesTheTableCannotCheckAreRefused) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    // The texts are compared word for word, so rewording a refusal means changing it here too.
    // "-1" after --expfps is taken as its value and fails on the range, not as an unknown switch.
    for (const auto& c : std::vector<Case>{
             {{"--codec", "vp9"}, "--codec names no tier: \"vp9\" (hevc, h264 or h264-software)"},
             {{"--codec"}, "--codec needs a value (TIER)"},
             {{"--expfps", "100000"}, "--expfps needs 0 to 99999"},
             {{"--expfps", "-1"}, "--expfps needs 0 to 99999"},
             {{"--grace", "soon"}, "--grace needs a number, not \"soon\""},
             {{"--drop", "many"}, "--drop needs a number, not \"many\""},
             {{"--set-login-agent"}, "--set-login-agent needs a value (WORD)"},
             {{"--scratch", "--bogus"}, "unknown switch --bogus"},
         }) {
        const auto parsed = HostOptions::parse(c.arguments);
        EXPECT_FALSE(parsed.options) << c.reason;
        // Comparing the optional itself also fails when there is no refusal at all.
        EXPECT_EQ(parsed.refusal, c.reason);
    }
    // Asking for help wins even after a switch that would otherwise be refused.
    EXPECT_TRUE(HostOptions::parse(std::vector<std::string>{"--bogus", "--help"}).help);
}

// "--help" lists the user's switches and names "--help-all", which lists the aids too.
TEST(HostOptions, HelpListsTheUsersSwitchesAndHelpAllEveryOneWithItsValue) {
    const auto users = HostOptions::help(), all = HostOptions::help(true);
    EXPECT_TRUE(users.starts_with("Usage: quorvane-host [switches]\n"));
    // The line break and two spaces in front match only an entry of the list, not a mention of the
    // switch inside a sentence.
    EXPECT_NE(users.find("\n  --help-all "), std::string::npos);
    std::size_t aids = 0;
    for (const auto& row : HostOptions::table()) {
        // Rebuilds the left column of a help line. The space added in each search below ends the
        // name: without it "--show" would also be found in the line of "--show-guide".
        std::string left = "\n  " + std::string(row.name);
        if (!row.value.empty()) left += " " + std::string(row.value);
        EXPECT_NE(all.find(left + " "), std::string::npos) << row.name;
        EXPECT_NE(all.find(std::string(row.help) + "\n"), std::string::npos) << row.name;
        // Holds both ways: a user's switch must be in the short help, and an aid must be absent
        // from it.
        EXPECT_EQ(users.find(left + " ") != std::string::npos, !row.aid) << row.name;
        aids += row.aid ? 1 : 0;
    }
    // With no aids in the table, the check that the short help leaves them out would pass without
    // testing anything.
    EXPECT_GT(aids, 0u);
    EXPECT_TRUE(HostOptions::parse(std::vector<std::string>{"--help-all"}).helpAll);
    EXPECT_FALSE(HostOptions::parse(std::vector<std::string>{"--help"}).helpAll);
}

} // namespace
} // namespace quorvane::host
