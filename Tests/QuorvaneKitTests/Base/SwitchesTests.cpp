/*
 * Tests a command-line parser driven by a table that ties switch names to fields of an options
 * struct. Parsing ends in one of three ways, and the tests check that they exclude each other:
 * filled options, a one-line refusal, or a request for help. The same table, reduced to specs,
 * also produces the help text. The last test covers the number readers on their own, where the
 * accepted spellings are narrower than those of the C library.
 */
#include "QuorvaneKit/Base/Switches.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvane::switches {
namespace {

// A small program's options, one field of each kind, one of them in a part of the options.
struct Part {
    std::optional<double> rate;
};
struct Options {
    bool quiet = false;
    std::optional<std::string> log;
    std::optional<std::int64_t> count;
    Part part;
};

// Turns a path of member pointers into the accessor a table row needs. More than one pointer steps
// into nested structs, as the --rate row does with part and then rate.
template <auto... path> constexpr auto at = &reach<Options, path...>;

// No row states its kind. It follows from the field: the refusals below ask for a whole number for
// the std::int64_t field and for a number for the double.
const Switch<Options> table[] = {
    {"--count", at<&Options::count>, "N", "how many"},
    {"--log", at<&Options::log>, "PATH", "where the log goes"},
    {"--quiet", at<&Options::quiet>, "", "say nothing"},
    {"--rate", at<&Options::part, &Part::rate>, "HZ", "how often"},
};

// Takes the arguments as strings, so that the tests can pass braced lists; the program name is not
// among them.
Parsed<Options> parsed(std::vector<std::string> arguments) {
    return parse(std::span<const Switch<Options>>(table), arguments);
}

TEST(Switches, EachKindSetsItsFieldAndOtherArgumentsArePositional) {
    // An argument with a single dash that is not -h is not a switch, so "-platform" and its value
    // stay positional, in their order, for whoever reads them next.
    const auto p = parsed({"quorvane://open?host=A", "--quiet", "--log", "--odd value", "-platform",
                           "offscreen", "--count", "+12", "--rate", "2.5e1"});
    ASSERT_TRUE(p.options) << p.refusal.value_or("help");
    EXPECT_TRUE(p.options->quiet);
    EXPECT_EQ(p.options->log, "--odd value") << "a value is the next argument, whatever it looks like";
    // A leading plus is accepted, and 2.5e1 below is read as 25.
    EXPECT_EQ(p.options->count, 12);
    EXPECT_EQ(p.options->part.rate, 25.0);
    EXPECT_EQ(p.positional, (std::vector<std::string>{"quorvane://open?host=A", "-platform", "offscreen"}));
    EXPECT_TRUE(p.anySwitch);

    const auto none = parsed({"link"});
    ASSERT_TRUE(none.options);
    // Positional arguments alone do not count as a switch.
    EXPECT_FALSE(none.anySwitch);
    EXPECT_FALSE(none.options->quiet || none.options->log || none.options->count || none.options->part.rate);
}

TEST(Switches, TheFirstOccurrenceCountsAndDoubleDashEndsTheSwitches) {
    // The second --log still consumes "/b", or that would turn up among the positional arguments.
    // After the double dash even an unknown name or a --count without a value is taken as it
    // stands.
    const auto p = parsed({"--log", "/a", "--quiet", "--log", "/b", "--quiet", "--", "--bogus", "--count"});
    ASSERT_TRUE(p.options) << p.refusal.value_or("help");
    EXPECT_EQ(p.options->log, "/a");
    EXPECT_EQ(p.positional, (std::vector<std::string>{"--bogus", "--count"}));
}

TEST(Switches, RefusalsNameWhatIsWrongInOneLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    // Names must match exactly, including case, and the form with an equals sign is not split. A
    // missing value is reported with the placeholder from the table, a bad one is quoted. The
    // twenty-digit number does not fit in 64 bits and 1e999 does not fit in a double; both are
    // refused instead of being clamped.
    for (const auto& c : std::vector<Case>{
             {{"--bogus"}, "unknown switch --bogus"},
             {{"--quiet", "--Quiet"}, "unknown switch --Quiet"},
             {{"--log=/a"}, "unknown switch --log=/a"},
             {{"--log"}, "--log needs a value (PATH)"},
             {{"--count"}, "--count needs a whole number (N)"},
             {{"--rate"}, "--rate needs a number (HZ)"},
             {{"--count", "many"}, "--count needs a whole number, not \"many\""},
             {{"--count", "2.5"}, "--count needs a whole number, not \"2.5\""},
             {{"--count", "99999999999999999999"},
              "--count needs a whole number, not \"99999999999999999999\""},
             {{"--rate", "nan"}, "--rate needs a number, not \"nan\""},
             {{"--rate", "1e999"}, "--rate needs a number, not \"1e999\""},
             {{"--rate", " 1"}, "--rate needs a number, not \" 1\""},
             // A later, ignored occurrence is still checked.
             {{"--count", "1", "--count", "x"}, "--count needs a whole number, not \"x\""},
         }) {
        const auto p = parsed(c.arguments);
        EXPECT_FALSE(p.options) << c.reason;
        EXPECT_EQ(p.refusal, c.reason);
        EXPECT_FALSE(p.help);
    }
    // Whatever the argument, the refusal stays one short line.
    for (const auto& argument : {"--" + std::string(5000, 'x'), std::string("--a\nforged line\r")}) {
        const auto p = parsed({argument});
        // The checks below dereference the refusal, so the test must stop here if there is none.
        ASSERT_TRUE(p.refusal);
        EXPECT_LT(p.refusal->size(), 120u);
        EXPECT_EQ(p.refusal->find_first_of("\n\r"), std::string::npos);
    }
}

TEST(Switches, HelpWinsOverEverythingBeforeTheDoubleDash) {
    // In the --log case --help stands where a value would be, and any other argument there would
    // be taken as the path. Help therefore has to be looked for before values are read, and before
    // an unknown switch or a bad number can end the parse.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--bogus", "--help"}, {"--log", "--help"}, {"--count", "x", "-h"}}) {
        const auto p = parsed(arguments);
        EXPECT_TRUE(p.help) << arguments.front();
        EXPECT_FALSE(p.options);
        EXPECT_FALSE(p.refusal);
    }
    const auto after = parsed({"--", "--help"});
    ASSERT_TRUE(after.options);
    EXPECT_EQ(after.positional, std::vector<std::string>{"--help"});
}

TEST(Switches, HelpListsEverySwitchOnALineWithItsValueAndHelpInOneColumn) {
    const auto text = helpText("prog", "[switches] [LINK]", specs(std::span<const Switch<Options>>(table)));
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Usage: prog [switches] [LINK]");
    std::vector<std::string> rows;
    // Keeps just the rows that describe a switch, so other lines in the help text are not checked
    // here.
    while (std::getline(in, line))
        if (line.starts_with("  --")) rows.push_back(line);
    // The help column is set by the longest entry, "--log PATH" with 10 characters, plus two
    // spaces. The --help row comes from helpText itself, as the table has none.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "  --help      print this list and exit",
                        "  --count N   how many",
                        "  --log PATH  where the log goes",
                        "  --quiet     say nothing",
                        "  --rate HZ   how often",
                    }));
}

// An aid is left out of "--help", which then names "--help-all"; that lists it, and is read as asking for it.
TEST(Switches, AidsAreListedOnlyByHelpAll) {
    // The final true marks --stage as an aid; --quiet leaves it at its default.
    const std::vector<Spec> specs{{"--quiet", Kind::plain, "", "say nothing"},
                                  {"--stage", Kind::plain, "", "a staged run", true}};
    const auto rows = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("  --")) out.push_back(line);
        return out;
    };
    // The --help-all row appears because this list contains an aid; the table in the test above
    // has none and gets no such row. Its 10 characters also set the column here.
    EXPECT_EQ(rows(helpText("prog", "", specs)),
              (std::vector<std::string>{
                  "  --help      print this list and exit",
                  "  --help-all  print this list with the switches for tests and measurements",
                  "  --quiet     say nothing"}));
    EXPECT_EQ(rows(helpText("prog", "", specs, true)).back(), "  --stage     a staged run");
    const auto asked = read(specs, std::vector<std::string>{"--quiet", "--help-all"});
    ASSERT_TRUE(std::holds_alternative<HelpAsked>(asked));
    // This flag tells the caller which of the two lists to print.
    EXPECT_TRUE(std::get<HelpAsked>(asked).all);
    EXPECT_FALSE(std::get<HelpAsked>(read(specs, std::vector<std::string>{"--help"})).all);
}

TEST(Switches, NumbersReadOnlyAsPlainDecimals) {
    EXPECT_EQ(readNumber("12.5"), 12.5);
    EXPECT_EQ(readNumber("-3"), -3.0);
    EXPECT_EQ(readNumber("1e3"), 1000.0);
    // Several of these would pass strtod, which takes hexadecimal, "inf" and "nan" and skips
    // leading spaces. The whole text has to be a finite decimal number.
    for (const char* bad : {"", "0x10", "inf", "nan", "1.5s", "1e999", " 2", "2 "})
        EXPECT_EQ(readNumber(bad), std::nullopt) << bad;
    EXPECT_EQ(readWhole("+30"), 30);
    EXPECT_EQ(readWhole("-3"), -3);
    EXPECT_EQ(readWhole("9223372036854775807"), INT64_MAX);
    // "+-3" is the trap for code that drops a plus and reads the rest, which would give -3. The
    // long number is one more than INT64_MAX and must be refused, not wrapped.
    for (const char* bad : {"", "+", "+-3", "3.0", "9223372036854775808", "1e3", "x"})
        EXPECT_EQ(readWhole(bad), std::nullopt) << bad;
}

} // namespace
} // namespace quorvane::switches
