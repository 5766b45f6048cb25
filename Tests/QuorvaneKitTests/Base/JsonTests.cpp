/*
 * Checks the JSON layer through a small sample type that is encoded to bytes and decoded again.
 * The tests cover the exact text written, the leniency allowed when reading, and the JsonError
 * expected for input or values that do not fit. Tint and Sample supply the conversions that the
 * encoder and decoder call, so one type exercises numbers, text, bytes, enumerations and absent
 * fields together.
 */
#include "QuorvaneKit/Base/Json.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::json;

namespace {

enum class Tint { red, blue };
std::string_view toString(Tint t) {
    return t == Tint::red ? "red" : "blue";
}
// Unknown text returns false and leaves the output untouched; "green" in tints is then refused
// with a JsonError.
bool parse(std::string_view s, Tint& out) {
    if (s == "red")
        out = Tint::red;
    else if (s == "blue")
        out = Tint::blue;
    else
        return false;
    return true;
}

struct Sample {
    std::uint32_t id = 0;
    std::string name;
    std::optional<std::uint64_t> token;
    std::optional<double> scale;
    std::optional<Bytes> key;
    std::vector<Tint> tints;
    bool operator==(const Sample&) const = default;

    // An optional without a value writes no key, whereas an empty tints list is still written as
    // [].
    Value toJson() const {
        return ObjectWriter()
            .set("id", id)
            .set("name", name)
            .set("token", token)
            .set("scale", scale)
            .set("key", key)
            .set("tints", tints)
            .done();
    }
    static Sample fromJson(const Value& v) {
        ObjectReader r(v);
        // The values fill Sample by position, so their order must match the order in which the
        // fields are declared.
        return Sample{r.required<std::uint32_t>("id"),    r.required<std::string>("name"),
                      r.optional<std::uint64_t>("token"), r.optional<double>("scale"),
                      r.optional<Bytes>("key"),           r.optional<std::vector<Tint>>("tints", {})};
    }
};

Sample read(std::string_view text) {
    return decodePayload<Sample>(asBytes(text));
}

} // namespace

TEST(Json, RoundTripsCompactlyAndLeavesAbsentFieldsOut) {
    // The token is the largest 64-bit unsigned value, which a double could not hold exactly. The
    // expected text has its keys in alphabetical order, not in the order toJson sets them, and the
    // bytes 0, 1, 2 become "AAEC".
    Sample s{7, "Studio", 18446744073709551615ull, 1.5, Bytes{0, 1, 2}, {Tint::blue}};
    auto bytes = encodePayload(s);
    EXPECT_EQ(
        toString(bytes),
        R"({"id":7,"key":"AAEC","name":"Studio","scale":1.5,"tints":["blue"],"token":18446744073709551615})");
    EXPECT_EQ(decodePayload<Sample>(bytes), s);
    EXPECT_EQ(toString(encodePayload(Sample{1, "x", {}, {}, {}, {}})), R"({"id":1,"name":"x","tints":[]})");
}

TEST(Json, ReadsNullAsAbsentAndIgnoresUnknownKeys) {
    auto s = read(R"({"name":"a","id":3,"token":null,"extra":{"deep":[1,2]}})");
    EXPECT_EQ(s.id, 3u);
    EXPECT_EQ(s.token, std::nullopt);
    EXPECT_EQ(read(R"({"id":3.0,"name":"a","scale":2})").id, 3u); // a whole number in another spelling
}

TEST(Json, RefusesWhatDoesNotFitItsField) {
    // The numeric cases sit just past a limit: 4294967296 is one more than 32 bits hold, and
    // 18446744073709551616 one more than 64 bits hold.
    const char* bad[] = {
        R"({"name":"a"})",                                     // required key missing
        R"({"id":null,"name":"a"})",                           // required key null
        R"({"id":4294967296,"name":"a"})",                     // wider than 32 bits
        R"({"id":-1,"name":"a"})",                             // negative for unsigned
        R"({"id":1.5,"name":"a"})",                            // not whole
        R"({"id":"1","name":"a"})",                            // wrong kind
        R"({"id":1,"name":"a","token":18446744073709551616})", // wider than 64 bits
        R"({"id":1,"name":"a","token":1e300})",                // not exact
        R"({"id":1,"name":"a","key":"AAE"})",                  // bad base64
        R"({"id":1,"name":"a","tints":["green"]})",            // unknown enumeration text
        R"({"id":1,"name":7})",
        R"([1,2])",
        "",
        "{\"id\":1,\"name\":\"\xC0\xAF\"}", // bad UTF-8
    };
    for (const char* text : bad)
        EXPECT_THROW(read(text), JsonError) << text;
}

TEST(Json, BoundsNestingDepth) {
    // The outer object adds a level to the maxDepth arrays, so the text goes one too deep. The
    // nesting sits under a key Sample never reads, which shows that the limit covers ignored
    // values too.
    std::string deep =
        R"({"id":1,"name":"a","x":)" + std::string(maxDepth, '[') + std::string(maxDepth, ']') + "}";
    EXPECT_THROW(read(deep), JsonError);
    std::string fine = R"({"id":1,"name":"a","x":)" + std::string(10, '[') + std::string(10, ']') + "}";
    EXPECT_NO_THROW(read(fine));
    // A hundred thousand open brackets must end in an exception, not in an exhausted stack.
    EXPECT_THROW(parse(std::string(100000, '[')), JsonError);
}

TEST(Json, RefusesToWriteWhatJsonCannotExpress) {
    // JSON has no spelling for NaN or infinity, so encoding throws instead of writing text no
    // reader would accept.
    Sample s{1, "a", {}, std::nan(""), {}, {}};
    EXPECT_THROW(encodePayload(s), JsonError);
    s.scale = INFINITY;
    EXPECT_THROW(encodePayload(s), JsonError);
    s.scale = 0.1;
    // 0.1 is written in its short form, without the digits of its inexact binary value.
    EXPECT_EQ(toString(encodePayload(s)), R"({"id":1,"name":"a","scale":0.1,"tints":[]})");
}
