#pragma once

// The text a reader sees of a piece of HTML that an app copied on its own, without a plain text beside it:
// the plain text that goes with it as a formatted clipboard, and alone to a peer that takes no formatting.

#include <string>
#include <string_view>

namespace quorvane {

// Tags left out (a line break where a block or a <br> ends a line), what scripts, styles and comments hold
// left out, the common named entities and every numeric one read, white space run together as a browser shows
// it, blank lines trimmed. The HTML must be UTF-8; so is the text. Linear in the HTML's length.
std::string htmlText(std::string_view html);

} // namespace quorvane
