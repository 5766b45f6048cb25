/*
 * Goes from pure functions to the live system: classify is tried on facts written by hand, then on
 * facts that interfaceFacts reads from a made-up sys folder, and after that come address parsing,
 * resolving and the path monitor. Several checks use the machine's real "lo" interface, so they
 * depend on the host and not only on the test's files.
 */
#include "Platform/Net.hpp"

#include "Support/TempFolder.hpp"

#include <fstream>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace quorvane::platform::net;
using quorvane::testing::TempFolder;

TEST(Net, InterfaceTypeFromWhatTheKernelTells) {
    struct Case {
        InterfaceFacts facts;
        InterfaceType type;
    };
    // Near-identical rows show which fact decides. With type 1 and no name, the fourth field turns
    // other into wiredEthernet, and the third gives wifi even without "wlan". The name "vlan"
    // stays other although its fourth field is true.
    const std::vector<Case> cases = {
        {{772, "", false, false, true}, InterfaceType::loopback},
        {{1, "wlan", true, true, false}, InterfaceType::wifi},
        {{1, "", true, true, false}, InterfaceType::wifi},
        {{1, "wwan", false, true, false}, InterfaceType::cellular},
        {{519, "", false, true, false}, InterfaceType::cellular},
        {{1, "", false, true, false}, InterfaceType::wiredEthernet},
        {{1, "", false, false, false}, InterfaceType::other},       // a virtual pair
        {{1, "bridge", false, false, false}, InterfaceType::other}, // a bridge
        {{1, "vlan", false, true, false}, InterfaceType::other},
        {{65534, "", false, false, false}, InterfaceType::other}, // a tunnel
        {{-1, "", false, false, false}, InterfaceType::other},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(classify(cases[i].facts), cases[i].type) << i;
}

TEST(Net, InterfaceFactsAreReadFromTheSysFolder) {
    TempFolder root;
    std::filesystem::create_directories(root / "en5/device");
    std::ofstream(root / "en5/type") << "1\n";
    std::ofstream(root / "en5/flags") << "0x1003\n";
    std::ofstream(root / "en5/uevent") << "INTERFACE=en5\nIFINDEX=4\n";
    // This interface has no flags file and no device folder, yet must still come out as wifi, so
    // absent entries are tolerated.
    std::filesystem::create_directories(root / "wl0/wireless");
    std::ofstream(root / "wl0/type") << "1\n";
    std::ofstream(root / "wl0/uevent") << "DEVTYPE=wlan\nINTERFACE=wl0\n";
    EXPECT_EQ(classify(interfaceFacts("en5", root.path().string())), InterfaceType::wiredEthernet);
    EXPECT_EQ(classify(interfaceFacts("wl0", root.path().string())), InterfaceType::wifi);
    EXPECT_EQ(interfaceFacts("../en5", root.path().string()).hardwareType, -1); // names are not paths
    EXPECT_EQ(classify(interfaceFacts("missing", root.path().string())), InterfaceType::other);
    // No root is passed here, so this asks the running system.
    EXPECT_EQ(interfaceType("lo"), InterfaceType::loopback);
}

TEST(Net, WrittenAddresses) {
    EXPECT_EQ(writtenFamily("127.0.0.1"), familyInet);
    EXPECT_EQ(writtenFamily("fe80::1%lo"), familyInet6);
    // A host name is not looked up; it simply has no written family.
    EXPECT_EQ(writtenFamily("localhost"), std::nullopt);
    EXPECT_EQ(parseAddress("169.254.1.2"), (std::vector<std::uint8_t>{169, 254, 1, 2}));
    EXPECT_EQ(parseAddress("1.2.3"), std::nullopt);
    const auto r = resolve("fe80::1%lo", 5, true, false);
    ASSERT_EQ(r.addresses.size(), 1u);
    // The text comes back without "%lo"; the scope is kept apart, as the interface's index.
    EXPECT_EQ(addressText(r.addresses[0]), std::optional<std::string>("fe80::1"));
    EXPECT_EQ(addressPort(r.addresses[0]), 5);
    EXPECT_EQ(addressScope(r.addresses[0]), interfaceNamed("lo")->index);
    EXPECT_NE(resolve("no address", 5, true, false).code, 0);
}

TEST(Net, PathMonitorStartsAndEndsPromptly) {
    auto queue = quorvane::platform::SerialQueue::make("paths");
    auto monitor = PathMonitor::make();
    // Only a machine that refuses routing sockets altogether may lack the monitor.
    if (const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); fd < 0)
        GTEST_SKIP() << "no routing sockets here";
    else
        ::close(fd);
    ASSERT_TRUE(monitor->start(queue, [] {})) << "routing sockets open here, so the monitor must start";
    EXPECT_FALSE(monitor->start(queue, [] {})); // once only
    monitor->cancel();
    // A watcher that cancel had not woken would leave this join hanging.
    monitor.reset(); // joins the watcher
}
