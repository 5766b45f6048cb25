/*
 * Checks that the desktop's animation and text-size settings reach the program, using a settings
 * file in a temporary folder instead of the user's own. The file and both environment variables
 * must be in place before the preferences are first read.
 */
#include "Platform/Appearance/DesktopPreferences.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quorvane;

// GIO picks its settings store once per process: this is the only test here that reads it.
TEST(DesktopPreferences, ReadsReducedMotionAndTextSizeFromTheDesktopsSettings) {
    if (!std::filesystem::exists("/usr/share/glib-2.0/schemas/org.gnome.desktop.interface.gschema.xml"))
        GTEST_SKIP() << "the desktop's interface settings are not installed";
    quorvane::testing::TempFolder home;
    std::filesystem::create_directories(home / "glib-2.0/settings");
    {
        std::ofstream file(home / "glib-2.0/settings/keyfile");
        file << "[org/gnome/desktop/interface]\n"
                "enable-animations=false\n"
                "text-scaling-factor=1.75\n";
    }
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    const std::string keptConfig = oldConfig ? oldConfig : "";
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    const platform::DesktopLook look = platform::systemDesktopPreferences()->look();
    if (oldConfig)
        ::setenv("XDG_CONFIG_HOME", keptConfig.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("GSETTINGS_BACKEND");
    // The sense is reversed: animations turned off in the file must come out as reduced motion
    // turned on.
    EXPECT_TRUE(look.reduceMotion);
    EXPECT_DOUBLE_EQ(look.textScale, 1.75);
}
