#pragma once

// Opening things with this desktop's own programs: files shown in the file manager, folders opened there,
// web addresses in the browser. A desktop may have no such program (a bare window manager, a server), or
// its opener may find none for the address or fail to open it (xdg-open's exit status says which); then
// nothing would happen on a click, so the caller is told, and shows the sentence with the path or address
// to copy instead.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace quorvane::shared {

// Called on the main thread when this desktop has nothing to open with; the sentence says what is missing.
using NothingToOpen = std::function<void(const std::string& sentence)>;

struct DesktopOpener {
    static constexpr const char* noFileManager = "No file manager is set up on this computer.";
    static constexpr const char* noBrowser = "No web browser is set up on this computer.";
    // The desktop's program for it was there but did not open it.
    static constexpr const char* addressFailed = "This computer could not open the address.";
    static constexpr const char* folderFailed = "This computer could not open the folder.";

    // The files selected in the file manager (through its D-Bus service), else their folder opened.
    static void reveal(const std::vector<std::filesystem::path>& files, NothingToOpen missing);
    static void openFolder(const std::filesystem::path& folder, NothingToOpen missing);
    static void openAddress(const std::string& address, NothingToOpen missing);
};

// The alert for nothing to open with: the sentence, then what was to be opened, with a button that copies it.
void showNothingToOpen(QWidget* parent, const std::string& sentence, const std::string& where,
                       const std::string& copyLabel);

} // namespace quorvane::shared
