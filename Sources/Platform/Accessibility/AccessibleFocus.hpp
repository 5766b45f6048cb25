#pragma once

#include "Platform/Session/FocusReader.hpp"
#include "Platform/Session/TextFocusSource.hpp"

#include <memory>
#include <set>
#include <string>

namespace quorvane::platform {

// The programs that ask for a system password in a window of their own (authentication agents, the keyring
// prompter, pinentry), by the file name of their executable.
const std::set<std::string>& passwordPromptPrograms();

// Follows the keyboard focus through AT-SPI on a thread of its own. Null, with one log line, when the session
// bus has no accessibility bus (`sessionBus` empty: the one of this session); the caller then uses
// NoFocusReader.
std::shared_ptr<FocusReader> connectAccessibleFocus(const std::string& sessionBus = {});

// The element in focus, asked afresh through the same connection; null for a reader made without one.
std::shared_ptr<TextFocusSource> textFocusOf(const std::shared_ptr<FocusReader>& reader);

} // namespace quorvane::platform
