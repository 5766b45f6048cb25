#pragma once

// The home screen's rules as plain values: what a card shows, how the pairing panel folds, how the advice
// splits, the status sheet's battery symbol and the ages the screen words. The views only render these.

#include "QuorvaneKit/Pairing/MacStatusText.hpp"
#include "QuorvaneKit/Pairing/NearbyAttempt.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"
#include "Shared/Motion.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client::home {

// The colour family of a card's status dot and text.
enum class Tone { muted, good, warn, accent };
std::string_view toString(Tone tone);

struct CardInputs {
    bool seenNearby = false;
    bool byCable = false;
    std::optional<std::string> status;
    bool noNetwork = false;
    std::optional<bool> askFirst;
    // The name of the owner check the host asks for ("the password" on Linux).
    std::string ownerCheckName = "the password";
};

struct CardStatus {
    std::string shown;
    std::string spoken;
    Tone tone = Tone::muted;
};

Tone statusTone(bool seenNearby, bool noNetwork, const std::optional<std::string>& status);
CardStatus cardStatus(const CardInputs& in);

// The connecting word of a card while its host is being connected.
std::string connectingWord(bool waitingForHost, bool secondDisplay);

// How many of the three connecting dots show at this many seconds since the reference date (1, 2 or 3);
// every dot row on screen shows the same count at the same moment.
int connectingDots(double secondsSinceReference);

// A reading is kept for the card and the menu only while it is current.
std::optional<MacStatusSeen> freshReading(const std::optional<MacStatusSeen>& seen,
                                          WallClock::time_point now);
double secondsOld(const MacStatusSeen& seen, WallClock::time_point now);
// The readout notes under a card: none when the reading is stale or has nothing to say. They speak of
// the host in its kind's word.
std::vector<MacStatusText::Note> readoutNotes(const std::optional<MacStatusSeen>& seen,
                                              WallClock::time_point now, const KindText& hostKind);

// The reader's text size, in the steps the layouts know; the last five are the accessibility sizes.
enum class TypeSize {
    xSmall,
    small,
    medium,
    large,
    xLarge,
    xxLarge,
    xxxLarge,
    accessibility1,
    accessibility2,
    accessibility3,
    accessibility4,
    accessibility5
};
bool isAccessibilitySize(TypeSize size);
// Body text grows from 17 points at the standard size (large); a size's scale is its body text against that.
double typeScale(TypeSize size);
// The largest step whose body text the scale reaches (at least the smallest step).
TypeSize typeSizeFor(double textScale);

// The desktop asks for text `desktopScale` times its standard size; Qt already draws point sizes
// `dpiScale` times larger through the screen's font resolution. The layouts follow the larger of the two;
// the screen's own fonts make up only what Qt does not already do.
struct TextSizing {
    TypeSize typeSize = TypeSize::large;
    double fontScale = 1;
    bool largeText() const { return isAccessibilitySize(typeSize); }
    bool operator==(const TextSizing&) const = default;
};
TextSizing textSizing(double desktopScale, double dpiScale);
// The header keeps its size at the extra-extra-extra-large step and above.
double headerFontScale(const TextSizing& sizing);

// How a card lays itself out: one row when it fits the width, else stacked; large text stacks differently.
struct CardLayout {
    bool tall = false;
    // Large text in the stacked layout: the picture shares a top row with the menu, above the name.
    bool pictureInTopRow = false;
    bool headerTopAligned = false;
    // Line limits of the name and the status (0: none).
    int nameLines = 1;
    int statusLines = 2;
    // The status may shrink to this share of its size when short of room.
    double statusShrink = 0.9;
    // The menu's hit area reaches this far into the card's padding (trailing, and above and below).
    int menuTrailingReach = 14;
    int menuVerticalReach = 5;
    double readoutIndent = 42;
    bool operator==(const CardLayout&) const = default;
};
CardLayout cardLayout(bool largeText, bool hasShot, bool wideFits);

// A card moving into or out of connecting its host swaps its status and button with a short ease.
shared::motion::Animation cardChange(bool wasConnectingHere, bool connectingHere);

// Where a session opens from, as a unit point of the window; none without a frame or a window size.
struct UnitPoint {
    double x = 0;
    double y = 0;
    bool operator==(const UnitPoint&) const = default;
};
struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
};
std::optional<UnitPoint> openingAnchor(const std::optional<Frame>& card, double windowWidth,
                                       double windowHeight);

// The advice paragraph as a headline and a body, cut after the first sentence that follows a paired name.
struct Advice {
    std::string headline;
    std::string body;
    bool operator==(const Advice&) const = default;
};
Advice splitAdvice(const std::string& advice, const std::vector<std::string>& pairedNames);

// The pairing panel.
struct PanelInputs {
    bool pairingOpen = false;
    bool anyPaired = false;
    bool attempt = false;
    bool pairing = false;
};
bool pairingClosed(const PanelInputs& in);
// "Close" shows only while nothing holds the panel open.
bool pairingCloseShown(const PanelInputs& in);
// The five ways the attempt card can look.
enum class AttemptShown { cableWait, asking, waitingForAllow, allowedThere, compare };
AttemptShown attemptShown(const NearbyAttempt& attempt);
std::string attemptProgress(const NearbyAttempt& attempt);
std::string attemptExplanation(const std::string& host);
bool pairButtonEnabled(const std::string& code, bool pairing);
// A nearby row's button: "Pair over the cable" or "Pair", and whether it can be pressed.
struct NearbyRowButton {
    std::string title;
    bool enabled = false;
};
NearbyRowButton nearbyRowButton(bool readyToPair, bool overCable, bool pairing);
std::string nearbyCaption(bool byCable, bool readyToPair, bool overCable);

// The status sheet.
std::string batterySymbol(std::optional<double> level, bool charging);
std::string notKnownSentence(const std::string& host, const std::optional<std::string>& status);

// A last screen's age: "just now" under a minute (and for a time ahead of now), else a relative phrase.
std::string ageWhen(WallClock::time_point taken, WallClock::time_point now);

// The file placement dialog's message, and the forget confirmation's title.
std::string placementMessage(const std::vector<std::string>& files);
std::string forgetTitle(const std::optional<std::string>& name);
// Every entry equal to the name removed, the others in order.
std::vector<std::string> withoutName(std::vector<std::string> names, const std::string& name);

} // namespace quorvane::client::home
