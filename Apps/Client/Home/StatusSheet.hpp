#pragma once

// The status sheet of one host ("How It's Doing"): its reach line, every figure of its last current reading
// and its open apps, or a plain sentence when nothing current is known. Re-judged every second.

#include "Client/Home/HomeRules.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QTimer;
class QVBoxLayout;

namespace quorvane::client::home {

class HomeServices;

// One figure row of the sheet.
struct FigureRow {
    FigureRow(std::string symbol, std::string text, Tone colour = Tone::muted)
        : symbol(std::move(symbol)), text(std::move(text)), colour(colour) {}
    std::string symbol;
    std::string text;
    Tone colour = Tone::muted; // muted here stands for the default cream
    std::optional<std::string> note;
    bool warning = false;
};
// The rows of a current reading at `secondsOld`, in order, speaking of the host in its kind's word.
std::vector<FigureRow> figureRows(const MacStatusSeen& seen, double secondsOld, const KindText& hostKind);

class StatusSheet : public QWidget {
public:
    StatusSheet(std::shared_ptr<HomeServices> services, SavedHost host, QWidget* parent = nullptr);
    void refresh();
    const SavedHost& host() const { return host_; }

    std::function<void()> onDone;

private:
    std::shared_ptr<HomeServices> services_;
    SavedHost host_;
    QWidget* live_;
    QVBoxLayout* liveLayout_;
    QTimer* tick_;
};

} // namespace quorvane::client::home
