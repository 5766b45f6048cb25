/*
 * Checks the terminal messages and the sentences shown when a terminal ends. Open, size, ack, end
 * and kept messages are JSON and are tested by round trip, by exact text and by refused input,
 * whereas TermBytes is raw payload with no JSON around it. TermEnd::sentence turns a reason and
 * its optional status, detail and kept time into text. TermKeeping::words supplies the rounded
 * durations, tested here on its own up to the limits of a 64-bit integer.
 */
#include "QuorvaneKit/Protocol/TermKeeping.hpp"
#include "QuorvaneKit/Protocol/TerminalMessages.hpp"
#include "Support/Payloads.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

using namespace quorvane;
using namespace quorvane::testing;

TEST(TerminalMessages, JsonPayloadsRoundTrip) {
    expectRoundTrip(TermOpen{80, 24, true, "AAECAwQFBgcICQoLDA0ODw", 123456789012ull});
    expectRoundTrip(TermOpen{132, 50});
    expectRoundTrip(TermSize{100, 30});
    // The largest unsigned 64-bit value must survive exactly; a reader going through double would
    // lose its low digits. One more is refused in the malformed cases below.
    expectRoundTrip(TermAck{18446744073709551615ull});
    // Members are reason, status, detail and kept time in seconds, so the empty braces below skip
    // the ones that do not apply.
    expectRoundTrip(TermEnd{"exited", -9});
    expectRoundTrip(TermEnd{"locked", {}, {}, 3600});
    expectRoundTrip(TermEnd{"not-allowed", {}, std::string(TermEnd::notAllowedDetail)});
    expectRoundTrip(TermKept{"AAECAwQFBgcICQoLDA0ODw", 600, 0});
}

TEST(TerminalMessages, AbsentOptionalsAreLeftOutAndReadBackAbsent) {
    EXPECT_EQ(jsonOf(TermOpen{80, 24}), R"({"columns":80,"rows":24})");
    const auto open = read<TermOpen>(R"({"columns":80,"rows":24})");
    EXPECT_EQ(open.keep, std::nullopt);
    EXPECT_EQ(open.resume, std::nullopt);
    EXPECT_EQ(open.from, std::nullopt);
    EXPECT_EQ(jsonOf(TermEnd{"busy"}), R"({"reason":"busy"})");
    // A null optional reads the same as an absent one, and unknown keys are ignored.
    EXPECT_EQ(read<TermEnd>(R"({"reason":"gone","status":null,"extra":1})"), TermEnd{"gone"});
}

TEST(TerminalMessages, MalformedJsonIsRefused) {
    // Number limits are tested one step past the type: 18446744073709551616 is 2^64, and
    // 2147483648 is one more than a signed 32-bit status can hold. An empty payload must raise the
    // same JsonError as bad keys.
    const std::function<void()> cases[] = {
        [] { read<TermOpen>(R"({"columns":80})"); },
        [] { read<TermOpen>(R"({"columns":"80","rows":24})"); },
        [] { read<TermOpen>(R"({"columns":80,"rows":24,"keep":1})"); },
        [] { read<TermOpen>(R"({"columns":80,"rows":24,"from":-1})"); },
        [] { read<TermOpen>(R"({"columns":80.5,"rows":24})"); },
        [] { read<TermSize>(R"({"rows":24})"); },
        [] { read<TermAck>(R"({})"); },
        [] { read<TermAck>(R"({"taken":18446744073709551616})"); },
        [] { read<TermEnd>(R"({"status":0})"); },
        [] { read<TermEnd>(R"({"reason":"exited","status":2147483648})"); },
        [] { read<TermEnd>(R"({"reason":"locked","keptFor":"1 hour"})"); },
        [] { read<TermKept>(R"({"id":"x","seconds":600})"); },
        [] { read<TermKept>(R"({"id":7,"seconds":600,"from":0})"); },
        [] { read<TermKept>(""); },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_THROW(cases[i](), json::JsonError) << "case " << i;
}

TEST(TermBytes, IsTheWholePayload) {
    // An empty payload is valid and decodes to no bytes, since there is no header or length to be
    // missing.
    EXPECT_EQ(TermBytes::decode(Bytes{}), TermBytes{});
    EXPECT_EQ(TermBytes::decode(Bytes{0x1B, '[', 'A'}).encoded(), (Bytes{0x1B, '[', 'A'}));
}

TEST(TermEnd, SentenceForEachReason) {
    struct Case {
        TermEnd end;
        const char* sentence;
    };
    // Status 0 and no status give the same sentence; other values, negative ones included, are
    // spelt out. Reasons match by exact case, so "Exited" and reasons not known here fall through
    // to the could-not-start sentence, and the status is dropped. A locked end promises a kept
    // shell only when it carries a kept time.
    const Case cases[] = {
        {{"exited", 0}, "The shell on Studio ended."},
        {{"exited"}, "The shell on Studio ended."},
        {{"exited", 2}, "The shell on Studio ended (exit status 2)."},
        {{"exited", -9}, "The shell on Studio ended (exit status -9)."},
        {{"locked", {}, {}, 3600},
         "Studio is locked. The shell is kept for 1 hour, and can be opened again once Studio is unlocked."},
        {{"locked"}, "Studio is locked. A terminal can be opened once it is unlocked."},
        {{"gone"},
         "That shell on Studio is no longer there: it ended, or was kept longer than Studio keeps one."},
        {{"taken-over", {}, {}, 600},
         "This terminal was opened again from this device on another connection. The shell on Studio goes on "
         "there."},
        {{"busy"}, "Studio has as many terminals open as it allows. Close one first."},
        {{"not-allowed", {}, "it no longer lets this device have a terminal"},
         "Studio no longer lets this device have a terminal. The shell was ended."},
        {{"failed", {}, "no such file"}, "Studio could not start a shell: no such file"},
        {{"failed"}, "Studio could not start a shell."},
        {{"Exited", 1}, "Studio could not start a shell."},
        {{"something-new"}, "Studio could not start a shell."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.end.sentence("Studio"), c.sentence) << c.end.reason;
}

TEST(TermKeeping, WordsRoundMinutesUpAndHoursToTheNearest) {
    struct Case {
        std::int64_t seconds;
        const char* words;
    };
    // Below two hours the answer is in minutes rounded up, except that exactly 3600 gives "1
    // hour": 3601 becomes 61 minutes and 7199 becomes 120. From 7200 on, hours go to the nearest:
    // 9000 is exactly two and a half and gives 2, while 9001 gives 3. At the 64-bit maximum the
    // remainder is 1807 seconds, which rounds up, and adding before dividing would overflow.
    const Case cases[] = {
        {-5, "less than a minute"},
        {0, "less than a minute"},
        {59, "less than a minute"},
        {60, "1 minute"},
        {61, "2 minutes"},
        {3599, "60 minutes"},
        {3600, "1 hour"},
        {3601, "61 minutes"},
        {7199, "120 minutes"},
        {7200, "2 hours"},
        {9000, "2 hours"},
        {9001, "3 hours"},
        {86400, "24 hours"},
        {std::numeric_limits<std::int64_t>::max(), "2562047788015216 hours"},
        {std::numeric_limits<std::int64_t>::min(), "less than a minute"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TermKeeping::words(c.seconds), c.words) << c.seconds;
}
