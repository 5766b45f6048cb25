#include "HostLogCapture.hpp"

#include "Host/Input/PowerKeeper.hpp"

#include "Support/FakeLoginSession.hpp"
#include "Support/FakeWorkspace.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvane;
using namespace quorvane::host;

namespace {

struct PowerFixture : ::testing::Test {
    quorvane::testing::HostLogCapture log;
    std::filesystem::path root = log.folder.path() / "root";
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("power", clock);
    std::shared_ptr<platform::FakeLoginSession> session = std::make_shared<platform::FakeLoginSession>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    std::shared_ptr<platform::Defaults> settings =
        std::make_shared<platform::Defaults>(log.folder.path() / "host.json");
    std::shared_ptr<PowerKeeper> keeper =
        PowerKeeper::make(session, workspace, settings, queue, platform::MachineReadings(root));

    void supply(const std::string& name, const std::string& type, const std::string& online) {
        const auto folder = root / "sys/class/power_supply" / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "type") << type << "\n";
        std::ofstream(folder / "online") << online << "\n";
    }
};

} // namespace

TEST_F(PowerFixture, PluggedFollowsThePowerSourceAtTheNextCheck) {
    supply("BAT0", "Battery", "");
    supply("AC", "Mains", "0");
    keeper->applyReachableSetting();
    EXPECT_FALSE(keeper->holdsReachable());
    supply("AC", "Mains", "1");
    queue->advance(std::chrono::seconds(29));
    EXPECT_FALSE(keeper->holdsReachable());
    queue->advance(std::chrono::seconds(1));
    EXPECT_TRUE(keeper->holdsReachable());
    supply("AC", "Mains", "0");
    queue->advance(std::chrono::seconds(30));
    EXPECT_FALSE(keeper->holdsReachable());
    EXPECT_TRUE(log.has("power: idle sleep allowed again (setting: plugged, on battery)"));
}

TEST_F(PowerFixture, NeverLetsGoAtOnceAndAMachineWithoutBatteryCountsAsPlugged) {
    keeper->applyReachableSetting();
    EXPECT_TRUE(keeper->holdsReachable());
    settings->set("stayAwake", "never");
    keeper->applyReachableSetting();
    EXPECT_FALSE(keeper->holdsReachable());
    EXPECT_TRUE(log.has("power: idle sleep allowed again (setting: never)"));
}

TEST_F(PowerFixture, SessionHoldsAreCountedByOwner) {
    int first = 0, second = 0;
    keeper->sessionStarted(&first);
    keeper->sessionStarted(&second);
    EXPECT_EQ(session->inhibited().size(), 1u);
    keeper->sessionEnded(&first);
    EXPECT_TRUE(keeper->holdsSession());
    keeper->sessionEnded(&second);
    EXPECT_FALSE(keeper->holdsSession());
    EXPECT_EQ(session->releases(), 1);
}

TEST_F(PowerFixture, ClientInputCountsAsUseOnceEveryFiveSeconds) {
    for (int i = 0; i < 100; ++i) {
        keeper->clientInput();
        clock->advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(workspace->resets, 2);
}

TEST(LidHelper, TheModeFileIsReadStrictlyAndReplacedWhole) {
    quorvane::testing::HostLogCapture log;
    const auto file = log.folder.path() / "Quorvane" / "lid-mode";
    LidHelper lid(file, platform::MachineReadings(log.folder.path()));
    EXPECT_EQ(lid.mode(), "off");
    ASSERT_TRUE(lid.set("plugged"));
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "plugged\n");
    EXPECT_EQ(lid.mode(), "plugged");
    for (const auto& [content, mode] : std::vector<std::pair<std::string, std::string>>{
             {"always\n", "always"}, {"Always", "off"}, {"never", "off"}}) {
        std::ofstream(file) << content;
        EXPECT_EQ(lid.mode(), mode) << content;
    }
    EXPECT_FALSE(lid.isLaptop());
    EXPECT_FALSE(lid.lidShutAndGoingToSleep());
    std::filesystem::create_directories(log.folder.path() / "proc/acpi/button/lid/LID0");
    std::ofstream(log.folder.path() / "proc/acpi/button/lid/LID0/state") << "state:      closed\n";
    std::ofstream(file) << "off";
    EXPECT_TRUE(lid.lidShutAndGoingToSleep());
    const auto mains = log.folder.path() / "sys/class/power_supply/AC";
    std::filesystem::create_directories(mains);
    std::ofstream(mains / "type") << "Mains\n";
    std::ofstream(mains / "online") << "0\n";
    std::ofstream(file) << "plugged";
    EXPECT_TRUE(lid.lidShutAndGoingToSleep());
    std::ofstream(mains / "online") << "1\n";
    EXPECT_FALSE(lid.lidShutAndGoingToSleep());
    std::ofstream(file) << "always";
    EXPECT_FALSE(lid.lidShutAndGoingToSleep());
}
