/*
 * Checks how the viewer's command line becomes options. One table of switches feeds both the
 * parser and the help text, and several tests walk that table, so a new switch is covered as soon
 * as it has a row. Parsing gives either options or the reason for a refusal; a line that asks for
 * help gives neither. Reading a pairing code from a file is a separate step that runs on the
 * parsed options and changes them, so it has to come after a successful parse.
 */
#include "Client/App/ViewerOptions.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <set>

namespace quorvane::client {
namespace {

// Keeps the table's own order, so a comparison with it checks the order as well as the names.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& row : ViewerOptions::table())
        out.emplace_back(row.name);
    return out;
}

// Builds the shortest line that should be accepted for a switch, by the kind of value it takes.
// The text has a space in it but is a single argument.
std::vector<std::string> given(const switches::Switch<ViewerOptions>& row) {
    const std::string name(row.name);
    switch (row.spec().kind) {
    case switches::Kind::plain:
        return {name};
    case switches::Kind::text:
        return {name, "some text"};
    default:
        // 7 suits switches for whole numbers and for any number, and lies inside the limits of
        // --slow-decode, which refuses 0 and 10000.
        return {name, "7"};
    }
}

TEST(ViewerOptions, TheSwitchesAreTheSystemsOwnNames) {
    // Scripts, tests and benchmarks start the viewer with these; a name never changes.
    EXPECT_EQ(names(), (std::vector<std::string>{"--address",
                                                 "--audio-dump",
                                                 "--audio-silent",
                                                 "--bitrate-limit",
                                                 "--browse-test",
                                                 "--chroma-switch",
                                                 "--chroma444",
                                                 "--connect",
                                                 "--data-saver",
                                                 "--dock-strip",
                                                 "--dock-test",
                                                 "--drop",
                                                 "--ephemeral-key",
                                                 "--favour-sharp",
                                                 "--file-list-test",
                                                 "--fps",
                                                 "--fps-switch",
                                                 "--get-test-file",
                                                 "--hold-main",
                                                 "--input-test",
                                                 "--log",
                                                 "--menu-choose",
                                                 "--menus-test",
                                                 "--minimize",
                                                 "--no-capture",
                                                 "--no-decode-cap",
                                                 "--no-fec",
                                                 "--no-hevc",
                                                 "--no-overlay",
                                                 "--no-picture",
                                                 "--pair",
                                                 "--pair-file",
                                                 "--pair-nearby",
                                                 "--picture-times",
                                                 "--pip-test",
                                                 "--pretend-apps",
                                                 "--pretend-cable-mac",
                                                 "--pretend-full-host",
                                                 "--pretend-gone-pin",
                                                 "--pretend-host-takes-controller",
                                                 "--pretend-last-screens",
                                                 "--pretend-locked",
                                                 "--pretend-locked-after",
                                                 "--pretend-locked-through-retries",
                                                 "--pretend-mac-count",
                                                 "--pretend-macs",
                                                 "--pretend-pc",
                                                 "--pretend-pins",
                                                 "--pretend-text-focus",
                                                 "--pretend-text-focus-on-open",
                                                 "--pretend-watch-only",
                                                 "--resize-test",
                                                 "--run-action",
                                                 "--scratch",
                                                 "--second-display",
                                                 "--seconds",
                                                 "--send-test-file",
                                                 "--show-apps",
                                                 "--show-mac-status",
                                                 "--show-pairing",
                                                 "--slow",
                                                 "--slow-decode",
                                                 "--soak-test",
                                                 "--stage",
                                                 "--status-test",
                                                 "--strained-link",
                                                 "--terminal-flood",
                                                 "--terminal-test",
                                                 "--terminal-type",
                                                 "--thumbs",
                                                 "--update-feed",
                                                 "--verify",
                                                 "--viewport",
                                                 "--window-bar-test"}));
}

TEST(ViewerOptions, EverySwitchReadsAloneAndSetsAFieldOfItsOwn) {
    // Never parsed into; it only lends its fields' addresses.
    ViewerOptions probe;
    std::set<const void*> fields;
    for (const auto& row : ViewerOptions::table()) {
        const auto parsed = ViewerOptions::parse(given(row));
        // Without options and without a refusal the parser took the line as a request for help,
        // which is what the fallback word says.
        ASSERT_TRUE(parsed.options) << row.name << ": " << parsed.refusal.value_or("help");
        EXPECT_TRUE(parsed.options->anySwitch) << row.name;
        EXPECT_FALSE(row.help.empty()) << row.name;
        // A switch names a value for the help text exactly when it takes one.
        EXPECT_EQ(row.value.empty(), row.spec().kind == switches::Kind::plain) << row.name;
        // The row holds one of several kinds of accessor, each giving a reference to a field of
        // some type. Taken as plain addresses within the same object, they can be compared
        // whatever the type.
        const void* field = std::visit([&](auto reach) -> const void* { return &reach(probe); }, row.field);
        // The set refuses an address it already has, so two rows that reach the same field are
        // caught here. Such rows would overwrite each other's values.
        EXPECT_TRUE(fields.insert(field).second) << row.name << " sets the field of another switch";
    }
}

TEST(ViewerOptions, ValuesReachTheModelTheStagingTheMediaAndMain) {
    // Mixes switches of every kind on one line and gives --connect twice, to see that each value
    // lands in its own group of options.
    const std::vector<std::string> line{"--connect",     "Studio",  "--seconds",      "14",
                                        "--fps",         "+30",     "--pretend-macs", "--no-hevc",
                                        "--slow-decode", "2.5",     "--log",          "/x/v.log",
                                        "--viewport",    "640x360", "--connect",      "Other"};
    const auto parsed = ViewerOptions::parse(line);
    ASSERT_TRUE(parsed.options) << parsed.refusal.value_or("help");
    const auto& o = *parsed.options;
    EXPECT_EQ(o.model.connect, "Studio") << "the first occurrence counts";
    EXPECT_EQ(o.model.seconds, 14.0);
    // A leading plus sign is accepted: "+30" reads as 30.
    EXPECT_EQ(o.model.fps, 30);
    EXPECT_TRUE(o.staging.pretendMacs);
    // --scratch is not on the line; --pretend-macs turns it on.
    EXPECT_TRUE(o.model.scratch) << "the made-up hosts run in scratch mode";
    EXPECT_EQ(o.model.viewport, "640x360");
    EXPECT_TRUE(o.media.noHevc);
    // A switch not given stays off, even beside one of its group that is on.
    EXPECT_FALSE(o.media.noPicture);
    // The switch takes milliseconds and the field holds microseconds: 2.5 becomes 2500.
    EXPECT_EQ(o.media.slowDecodeMicros, 2500u);
    EXPECT_EQ(o.log, "/x/v.log");
    EXPECT_FALSE(o.link);
}

TEST(ViewerOptions, TheLinkIsTheFirstQuorvanePositionalArgument) {
    // The first two arguments are in Qt's own single-dash form and are passed over without a
    // refusal. The first quorvane: address belongs to --connect as its value, so the search for a
    // link starts after it, and the last link is ignored.
    const auto parsed = ViewerOptions::parse(
        std::vector<std::string>{"-platform", "offscreen", "--connect", "quorvane://not-a-link",
                                 "quorvane://open?host=A&app=1f", "quorvane://connect?host=B"});
    ASSERT_TRUE(parsed.options) << parsed.refusal.value_or("help");
    EXPECT_EQ(parsed.options->link, "quorvane://open?host=A&app=1f");
    EXPECT_EQ(parsed.options->model.connect, "quorvane://not-a-link");

    const auto alone = ViewerOptions::parse(std::vector<std::string>{"quorvane://connect?host=Studio"});
    ASSERT_TRUE(alone.options);
    EXPECT_EQ(alone.options->link, "quorvane://connect?host=Studio");
    // A link alone does not count as a switch.
    EXPECT_FALSE(alone.options->anySwitch);
    // A plain argument that is neither a link nor an existing file is not refused; the options
    // come back without it.
    EXPECT_FALSE(ViewerOptions::parse(std::vector<std::string>{"notes.txt"}).options->link);
}

// Files to send: "file:" links as given, and paths of files that exist as links to their absolute paths.
TEST(ViewerOptions, FilesToSendAreFileLinksAndPathsOfFilesThatExist) {
    quorvane::testing::TempFolder folder;
    // The space and the percent sign are there because both must be escaped in a link: they become
    // %20 and %25.
    const auto file = folder / "a b%.txt";
    std::ofstream(file) << "x";
    const auto parsed = ViewerOptions::parse(
        std::vector<std::string>{"quorvane://connect?host=B", "file:///tmp/x", file.string(),
                                 (folder / "missing.txt").string(), folder.path().string()});
    ASSERT_TRUE(parsed.options);
    // The missing file and the folder are left out without a refusal, the others keep the order of
    // the line, and the quorvane: link is not taken for a file.
    EXPECT_EQ(
        parsed.options->files,
        (std::vector<std::string>{"file:///tmp/x", "file://" + folder.path().string() + "/a%20b%25.txt"}));
    EXPECT_EQ(parsed.options->link, "quorvane://connect?host=B");
}

TEST(ViewerOptions, MalformedValuesAreRefused) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    // The 20-digit bitrate is more than 64 bits can hold and is refused, not cut down to fit. A
    // switch that needs a value takes the next argument even when it looks like a switch, hence
    // the message quoting --pretend-apps. Both limits of --slow-decode are themselves refused.
    // --pretend-mac is only the beginning of real names, and names are not completed.
    for (const auto& c : std::vector<Case>{
             {{"--seconds", "soon"}, "--seconds needs a number, not \"soon\""},
             {{"--bitrate-limit", "99999999999999999999"},
              "--bitrate-limit needs a whole number, not \"99999999999999999999\""},
             {{"--pretend-mac-count", "many"}, "--pretend-mac-count needs a whole number, not \"many\""},
             {{"--pretend-mac-count"}, "--pretend-mac-count needs a whole number (N)"},
             // Like every number switch, the made-up lock's refuses a line that gives it no number.
             {{"--pretend-locked"}, "--pretend-locked needs a number (SECONDS)"},
             {{"--pretend-locked", "--pretend-apps"},
              "--pretend-locked needs a number, not \"--pretend-apps\""},
             {{"--pretend-locked-after", "soon"}, "--pretend-locked-after needs a number, not \"soon\""},
             {{"--log"}, "--log needs a value (PATH)"},
             {{"--audio-dump"}, "--audio-dump needs a value (PATH)"},
             {{"--slow-decode", "nan"}, "--slow-decode needs a number, not \"nan\""},
             {{"--slow-decode", "0"}, "--slow-decode needs more than 0 and less than 10000 milliseconds"},
             {{"--slow-decode", "10000"}, "--slow-decode needs more than 0 and less than 10000 milliseconds"},
             {{"--scratch", "--pretend-mac"}, "unknown switch --pretend-mac"},
         }) {
        const auto parsed = ViewerOptions::parse(c.arguments);
        // A refused line gives no options at all, not even from the part that was valid, such as
        // the --scratch in the last case.
        EXPECT_FALSE(parsed.options) << c.reason;
        EXPECT_EQ(parsed.refusal, c.reason);
    }
}

// The pairing code handed over in a file, never on the command line (which every user can read): the file
// must be this user's alone, and holds one line.
TEST(ViewerOptions, APairingCodeFileIsReadWhenOnlyThisUserCanReadIt) {
    quorvane::testing::TempFolder folder;
    // Binary mode writes the line ends as given, which the case with a carriage return needs. The
    // permissions are set explicitly afterwards, so the user's umask does not decide the outcome.
    const auto write = [&](const std::string& name, const std::string& text, std::filesystem::perms perms) {
        const auto file = folder / name;
        std::ofstream(file, std::ios::binary) << text;
        std::filesystem::permissions(file, perms);
        return file.string();
    };
    using std::filesystem::perms;
    // Read and write for the owner alone is mode 600; the shared file below adds reading for group
    // and others, which makes it 644.
    const auto own = perms::owner_read | perms::owner_write;
    // The code is what the options hold after the step, and an empty refusal means that none is
    // expected.
    struct Case {
        std::string file;
        std::vector<std::string> more;
        std::optional<std::string> code;
        std::string refusal;
    };
    // These three are made before the list because their full paths appear in the expected
    // messages.
    const auto shared = write("shared", "quorvane-pair:abc\n", own | perms::group_read | perms::others_read);
    const auto missing = (folder / "missing").string();
    const auto empty = write("empty", "\n", own);
    // Only the first line counts, and the space and carriage return at its end are dropped. When
    // --pair is given too, the step refuses, and the code from --pair stays as it was.
    for (const auto& c : std::vector<Case>{
             {write("code", "quorvane-pair:abc\n", own), {}, "quorvane-pair:abc", ""},
             {write("crlf", "quorvane-pair:abc \r\nnext line\n", own), {}, "quorvane-pair:abc", ""},
             {shared,
              {},
              std::nullopt,
              "--pair-file: " + shared + " can be read by other users; make it yours alone (chmod 600)"},
             {missing,
              {},
              std::nullopt,
              "--pair-file: " + missing + " cannot be read (No such file or directory)"},
             {empty, {}, std::nullopt, "--pair-file: " + empty + " holds no pairing code"},
             {write("both", "quorvane-pair:abc", own),
              {"--pair", "quorvane-pair:x"},
              "quorvane-pair:x",
              "--pair and --pair-file both give a code; give one"},
         }) {
        std::vector<std::string> line{"--pair-file", c.file};
        line.insert(line.end(), c.more.begin(), c.more.end());
        // Not const, because the step below writes the code into these options.
        auto parsed = ViewerOptions::parse(line);
        ASSERT_TRUE(parsed.options) << c.file;
        // Parsing accepts the path without looking at the file, which is why even the missing one
        // gets this far; the file's faults come out only here.
        const auto refusal = ViewerOptions::takePairingCodeFile(*parsed.options);
        EXPECT_EQ(refusal.value_or(""), c.refusal) << c.file;
        // After a refused file the code is still unset, so it cannot be used by mistake.
        EXPECT_EQ(parsed.options->model.pair, c.code) << c.file;
    }
}

// "--help" lists the user's switches and names "--help-all", which lists the aids too.
TEST(ViewerOptions, HelpListsTheUsersSwitchesAndHelpAllEveryOneWithItsValue) {
    // Without an argument the help is the short one for users.
    const auto users = ViewerOptions::help(), all = ViewerOptions::help(true);
    EXPECT_TRUE(users.starts_with("Usage: quorvane [switches] [quorvane:LINK] [FILE…]\n"));
    EXPECT_NE(users.find("\n  --help-all "), std::string::npos);
    std::size_t aids = 0;
    for (const auto& row : ViewerOptions::table()) {
        // The line break and indent before the name and the space after it make this match a whole
        // entry: --fps is not found in the line of --fps-switch.
        std::string left = "\n  " + std::string(row.name);
        if (!row.value.empty()) left += " " + std::string(row.value);
        EXPECT_NE(all.find(left + " "), std::string::npos) << row.name;
        // The line break after the help text shows that nothing follows it on its line.
        EXPECT_NE(all.find(std::string(row.help) + "\n"), std::string::npos) << row.name;
        // Checked both ways: a user's switch must be in the short help, and an aid must be missing
        // from it.
        EXPECT_EQ(users.find(left + " ") != std::string::npos, !row.aid) << row.name;
        aids += row.aid ? 1 : 0;
    }
    // With no aid in the table the two help texts would list the same switches, and the comparison
    // above would prove nothing.
    EXPECT_GT(aids, 0u);
    EXPECT_TRUE(ViewerOptions::parse(std::vector<std::string>{"--help-all"}).helpAll);
    EXPECT_FALSE(ViewerOptions::parse(std::vector<std::string>{"--help"}).helpAll);
}

} // namespace
} // namespace quorvane::client
