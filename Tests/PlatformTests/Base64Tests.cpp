#include "Platform/Base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::platform {
namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64, EncodesWithPaddingAndReadsBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), text);
        EXPECT_EQ(base64Decode(text), bytesOf(plain)) << text;
    }
}

TEST(Base64, EveryByteStringHasExactlyOneText) {
    for (const char* text : {
             "Zg",       // padding missing
             "Zg=",      // padding short
             "Zg===",    // padding long
             "Zh==",     // unused bits set
             "Zm9=",     // unused bits set
             "Zm 9v",    // white space
             "Zm9v\n",   // trailing new line
             "Zg==Zg==", // text after the padding
             "Z===",     // a lone sextet
             "Zm-v",     // the URL alphabet
             "Zm9_",
         })
        EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

} // namespace
} // namespace quorvane::platform
