#pragma once

// Hiding the Mac's Dock while a client shows it in a bar of its own, and putting the Mac's own setting back.
// The system does not always keep a setting that was just changed, so a put-back is looked at again on a
// schedule and set again until it has stayed. Times are uptime seconds.

#include <optional>
#include <vector>

namespace quorvane {

struct DockAutoHide {
    static constexpr const char* defaultsKey = "dockAutoHideBeforeSession";

    struct Hide {
        // The Mac's own setting to write down now; nothing leaves what is written down.
        std::optional<bool> record;
        bool switchOn = false;
        bool operator==(const Hide&) const = default;
    };
    enum class LetGo { nothing, forget, putBack };

    static Hide hide(std::optional<bool> record, bool dockHides);
    static LetGo letGo(std::optional<bool> record);
};

struct DockPutBack {
    struct Plan {
        std::vector<double> looks;
        std::optional<double> every;
        double limit = 0;
        double holdFor = 0;
        bool operator==(const Plan&) const = default;
    };
    static const Plan afterSession;
    static const Plan atQuit;

    enum class Seen { keepLooking, setAgain, held };

    Plan plan;
    double began = 0;
    double roundBegan = 0;
    double lastSet = 0;
    int sets = 1;
    std::optional<double> firstMiss;
    int looksThisRound = 0;

    DockPutBack(double at, Plan plan);
    std::optional<double> nextLook() const;
    Seen look(bool dockHides, double at);
    void again(double at);

    bool operator==(const DockPutBack&) const = default;
};

struct DockSwapRule {
    static constexpr double laptopDeskSettle = 1.5;
    static bool swaps(bool setting, bool onMonitor, bool laptopDesk);
    static double delay(bool toLaptopDesk, bool sessionUnderway);
};

} // namespace quorvane
