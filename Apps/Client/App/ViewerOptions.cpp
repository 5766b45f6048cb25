/*
 * Turns the command line into one ViewerOptions value. A single table ties each switch to the
 * field it fills and to its help text; parse() runs the arguments through it, then settles what
 * the table cannot express: switches that imply others, a range check, and the sorting of
 * positional arguments into a link and files. Reading the pairing code from a file is a separate
 * step, takePairingCodeFile(), which works on the parsed value, so it has to come after parse()
 * and before anything uses model.pair.
 */
#include "Client/App/ViewerOptions.hpp"

#include "Client/Core/LinkText.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::client {

namespace {

using Row = switches::Switch<ViewerOptions>;
// Turns a path of member pointers into the accessor a row stores, so that a row can fill a field
// inside a nested struct: at<model, &Model::fps> leads to options.model.fps. A field that sits
// directly in ViewerOptions needs a path of one step, as at<&ViewerOptions::log>.
template <auto... path> constexpr auto at = &switches::reach<ViewerOptions, path...>;
// First steps of those paths, one for each nested group of switches. A new group needs its own
// name here before rows can reach into it.
constexpr auto model = &ViewerOptions::model;
constexpr auto media = &ViewerOptions::media;
constexpr auto staging = &ViewerOptions::staging;
constexpr auto automation = &ViewerOptions::automation;
using Model = ModelSwitches;

// Alphabetical, as "--help" lists them.
const Row rows[] = {
    {"--address", at<model, &Model::address>, "ADDRESS", "dial only this address for every host"},
    {"--audio-dump", at<media, &MediaSwitches::audioDump>, "PATH",
     "also write the sound being played into PATH", true},
    {"--audio-silent", at<media, &MediaSwitches::audioSilent>, "", "play sound at volume 0", true},
    {"--bitrate-limit", at<model, &Model::bitrateLimit>, "MBITS", "a fixed bitrate limit in Mbit/s (test)",
     true},
    {"--browse-test", at<automation, &AutomationSwitches::browseTest>, "",
     "once a session runs open the host's file browser, and 3 s after its places came open the last one",
     true},
    {"--chroma-switch", at<model, &Model::chromaSwitch>, "WORD",
     "6.5 s after the view shows, ask for 4:4:4 (\"on\") or 4:2:0 (another word)", true},
    {"--chroma444", at<model, &Model::chroma444>, "", "ask for 4:4:4 colour as the sharp-text setting does"},
    {"--connect", at<model, &Model::connect>, "HOST",
     "connect to that saved host when the view first shows (after --pair when given)"},
    {"--data-saver", at<model, &Model::dataSaver>, "", "act as with data saver on"},
    {"--dock-strip", at<media, &MediaSwitches::dockStrip>, "FOLDER",
     "write the bottom 240 rows of shown pictures into FOLDER as PNG files", true},
    {"--dock-test", at<automation, &AutomationSwitches::dockTest>, "APP-ID",
     "show the Dock bar, open and then quit the host's app of that id, and log the Dock at each step", true},
    {"--drop", at<model, &Model::drop>, "PERCENT", "lose that share of the received media datagrams (test)",
     true},
    {"--ephemeral-key", at<model, &Model::ephemeralKey>, "", "use a fresh device key held in memory only",
     true},
    {"--favour-sharp", at<model, &Model::favourSharp>, "", "favour sharp pictures when the bitrate is short"},
    {"--file-list-test", at<automation, &AutomationSwitches::fileListTest>, "N",
     "once N batches of files have ended, open the File List and log the rows it shows as they change", true},
    {"--fps", at<model, &Model::fps>, "FPS", "ask for that frame rate"},
    {"--fps-switch", at<model, &Model::fpsSwitch>, "FPS",
     "6.5 s after the view shows, ask for that frame rate", true},
    {"--get-test-file", at<automation, &AutomationSwitches::getTestFile>, "PATH",
     "8 s after start fetch that file from the host (test)", true},
    {"--hold-main", at<model, &Model::holdMain>, "SECONDS", "block the main thread that long at start (test)",
     true},
    {"--input-test", at<model, &Model::inputTest>, "",
     "3 s after the view shows, run the input self-test; the viewer sends none of its own input", true},
    {"--log", at<&ViewerOptions::log>, "PATH", "write the log to PATH instead of client.log"},
    {"--menu-choose", at<model, &Model::menuChoose>, "MENU/ITEM,...",
     "once the picture shows, choose these items of the window's menu bar in turn, each once the last one's "
     "check mark changed (test)",
     true},
    {"--menus-test", at<model, &Model::menusTest>, "MENU/ITEM",
     "in a session, choose ITEM in the menu MENU of the host's app in front with the Menus button (test)",
     true},
    {"--minimize", at<model, &Model::minimize>, "",
     "2.5 s after the view shows, minimise the viewer's windows", true},
    {"--no-capture", at<model, &Model::noCapture>, "", "send no input or system actions"},
    {"--no-decode-cap", at<model, &Model::noDecodeCap>, "",
     "never hold the frame rate down because this computer decodes too slowly (test)", true},
    {"--no-fec", at<media, &MediaSwitches::noFec>, "", "do not offer parity (loss repair)", true},
    {"--no-hevc", at<media, &MediaSwitches::noHevc>, "", "the decoder does not offer HEVC"},
    {"--no-overlay", at<model, &Model::noOverlay>, "",
     "turn the statistics overlay off (the choice is stored)"},
    {"--no-picture", at<media, &MediaSwitches::noPicture>, "", "decoded pictures are not shown", true},
    {"--pair", at<model, &Model::pair>, "CODE",
     "pair with that code; then connect with --connect, else quit (0 or 2)"},
    {"--pair-file", at<&ViewerOptions::pairFile>, "PATH",
     "as --pair, with the code read from PATH (a file only you can read) or from standard input (-)"},
    {"--pair-nearby", at<model, &Model::pairNearby>, "ADDRESS",
     "with --scratch: pair by number with the host at ADDRESS, confirm it, quit (0 or 2)", true},
    {"--picture-times", at<&ViewerOptions::pictureTimes>, "PATH",
     "write each picture's moments on its way (received, decoded, painted) to PATH, for measurements", true},
    {"--pip-test", at<model, &Model::pipTest>, "",
     "ask for picture in picture after start, and stop it again", true},
    {"--pretend-apps", at<staging, &StagingSwitches::pretendApps>, "", "made-up app-list answers", true},
    {"--pretend-cable-mac", at<staging, &StagingSwitches::pretendCableMac>, "",
     "with --scratch: a made-up host held by cable heads the nearby list", true},
    {"--pretend-full-host", at<staging, &StagingSwitches::pretendFullHost>, "",
     "the app list, the terminal and the picture-quality choices count as offered by the host", true},
    {"--pretend-gone-pin", at<staging, &StagingSwitches::pretendGonePin>, "",
     "with --pretend-pins: also pin an app the made-up list lacks", true},
    {"--pretend-host-takes-controller", at<staging, &StagingSwitches::pretendHostTakesController>, "",
     "treat the host as taking game controllers", true},
    {"--pretend-last-screens", at<staging, &StagingSwitches::pretendLastScreens>, "",
     "with --pretend-macs: made-up last screens, nothing on disk", true},
    {"--pretend-locked", at<staging, &StagingSwitches::pretendLocked>, "SECONDS",
     "with made-up app lists: the host reports itself locked for that long after the made-up answer", true},
    {"--pretend-locked-after", at<staging, &StagingSwitches::pretendLockedAfter>, "SECONDS",
     "with --pretend-locked: the made-up lock begins that long after the made-up answer", true},
    {"--pretend-locked-through-retries", at<staging, &StagingSwitches::pretendLockedThroughRetries>, "",
     "a reconnect attempt during the made-up lock starts with the host already locked", true},
    {"--pretend-mac-count", at<staging, &StagingSwitches::pretendMacCount>, "N",
     "how many made-up hosts, held to 1 to 6", true},
    {"--pretend-macs", at<staging, &StagingSwitches::pretendMacs>, "",
     "made-up paired hosts; also scratch mode", true},
    {"--pretend-pc", at<staging, &StagingSwitches::pretendPC>, "",
     "the fourth made-up host says it is a Linux computer", true},
    {"--pretend-pins", at<staging, &StagingSwitches::pretendPins>, "",
     "with --pretend-macs: made-up pinned apps", true},
    {"--pretend-text-focus", at<staging, &StagingSwitches::pretendTextFocus>, "LIST",
     "made-up text-focus reports (seconds:out|in|tapped, comma-separated) after the first session shows",
     true},
    {"--pretend-text-focus-on-open", at<staging, &StagingSwitches::pretendTextFocusOnOpen>, "STATE",
     "a made-up text-focus report 1 s after asking the host to open an app", true},
    {"--pretend-watch-only", at<staging, &StagingSwitches::pretendWatchOnly>, "",
     "the host is taken to allow watching only", true},
    {"--resize-test", at<model, &Model::resizeTest>, "", "send the eight viewport steps once the view shows",
     true},
    {"--run-action", at<model, &Model::runAction>, "NAME",
     "5 s after the view shows, run the quick action with that id or name", true},
    {"--scratch", at<model, &Model::scratch>, "",
     "keep settings, saved hosts and the device key apart from the real ones; allows the test aids"},
    {"--second-display", at<model, &Model::secondDisplay>, "", "connect as a second display"},
    {"--seconds", at<model, &Model::seconds>, "SECONDS",
     "disconnect that long after the view first shows, then quit", true},
    {"--send-test-file", at<automation, &AutomationSwitches::sendTestFile>, "N",
     "8 s after start make a test file of N MiB in the outbox and send it", true},
    {"--show-apps", at<staging, &StagingSwitches::showApps>, "",
     "made-up app lists, and the all-apps sheet opens by itself 3 s after a session shows", true},
    {"--show-mac-status", at<staging, &StagingSwitches::showMacStatus>, "",
     "with --pretend-macs: open the status sheet of the first one", true},
    {"--show-pairing", at<staging, &StagingSwitches::showPairing>, "",
     "open the home screen with the pairing panel shown", true},
    {"--slow", at<model, &Model::slow>, "", "6 s instead of 2.5 s between resize-test steps", true},
    {"--slow-decode", at<&ViewerOptions::slowDecode>, "MS", "wait that long after each decode (under 10000)",
     true},
    {"--soak-test", at<automation, &AutomationSwitches::soakTest>, "PATH",
     "in every session: other viewport sizes, a terminal line, a test file sent and the host's file PATH "
     "fetched (\"\": none); each step logged",
     true},
    {"--stage", at<staging, &StagingSwitches::stage>, "",
     "staged demonstration: the host is not dialled, app lists are made up, screens switch at once", true},
    {"--status-test", at<automation, &AutomationSwitches::statusTest>, "",
     "ask every saved host for its status, log the answers after 6 s and quit", true},
    {"--strained-link", at<model, &Model::strainedLink>, "",
     "6 s into a session, take the link as not keeping up (test)", true},
    {"--terminal-flood", at<automation, &AutomationSwitches::terminalFlood>, "",
     "with --terminal-test: also type commands that flood the terminal with output", true},
    {"--terminal-test", at<automation, &AutomationSwitches::terminalTest>, "",
     "8 s after start open a terminal on the host, type a test command line 4 s later and log the byte "
     "counts",
     true},
    {"--terminal-type", at<automation, &AutomationSwitches::terminalType>, "TEXT",
     "with --terminal-test: the text to type instead", true},
    {"--thumbs", at<media, &MediaSwitches::thumbs>, "",
     "with --dock-strip: whole pictures 440 pixels wide instead of the bottom strip", true},
    {"--update-feed", at<model, &Model::updateFeed>, "FILE|ADDRESS",
     "look for new versions in that file (a path beginning with /) or at that address (test)", true},
    {"--verify", at<media, &MediaSwitches::verify>, "", "log a check line for each shown picture", true},
    {"--viewport", at<model, &Model::viewport>, "WIDTHxHEIGHT",
     "ask for that fixed viewport instead of the view's size"},
    {"--window-bar-test", at<automation, &AutomationSwitches::windowBarTest>, "NAME",
     "open the host's app of that name from its app list, show the window bar, and bring the app's window "
     "forward once another window is in front of it; each step is logged",
     true},
};

} // namespace

// The rows have static storage, so the span stays valid for the whole run. parse() and help() both
// read this table, which keeps the accepted switches and the listed ones the same.
std::span<const switches::Switch<ViewerOptions>> ViewerOptions::table() {
    return rows;
}

// Works in three steps: the table fills the fields, the dependent values are derived from them,
// and the positional arguments are sorted. The positional list itself is left whole in the result,
// since the link and the files are copied out of it.
switches::Parsed<ViewerOptions> ViewerOptions::parse(std::span<const std::string> arguments) {
    auto parsed = switches::parse(table(), arguments);
    // Nothing below may run without options, as it all writes through the reference taken next.
    if (!parsed.options) return parsed;
    auto& options = *parsed.options;
    options.anySwitch = parsed.anySwitch;
    // The made-up hosts run in scratch mode: nothing of the user's own is read or written.
    if (options.staging.pretendMacs) options.model.scratch = true;
    // The value is checked here because the table only knows it as a number. The test is written
    // as a negated "in range", so that NaN, for which both comparisons are false, is refused as
    // well. 2.5 ms becomes 2500 microseconds; the cast drops any fraction of a microsecond, so
    // 0.0005 ms passes the check and becomes 0.
    if (const auto ms = options.slowDecode) {
        if (!(*ms > 0 && *ms < 10'000)) {
            // Emptying the options makes this look to the caller like any other refusal. `options`
            // refers into the emptied value from here on, hence the return straight after.
            parsed.options.reset();
            parsed.refusal = "--slow-decode needs more than 0 and less than 10000 milliseconds";
            return parsed;
        }
        options.media.slowDecodeMicros = static_cast<std::uint64_t>(*ms * 1000);
    }
    // Only the first link counts. Later ones are passed over by the loop below and are not
    // reported.
    const auto link = std::find_if(parsed.positional.begin(), parsed.positional.end(),
                                   [](const std::string& a) { return a.starts_with("quorvane:"); });
    if (link != parsed.positional.end()) options.link = *link;
    for (const auto& argument : parsed.positional) {
        // A "file:" link is taken as it stands, without a look at whether the file exists; only
        // plain paths are checked.
        if (argument.starts_with("file:")) {
            options.files.push_back(argument);
            continue;
        }
        // Links must not fall through to the path check. A file whose own name begins this way can
        // still be given with "./" in front, since the argument then no longer starts with the
        // scheme.
        if (argument.starts_with("quorvane:")) continue;
        std::error_code error;
        // Made absolute so that the link does not depend on the working directory: "notes.txt"
        // given in /tmp is looked up as /tmp/notes.txt. The error_code forms keep a bad path from
        // throwing. What is not a regular file, such as a folder or a mistyped name, is dropped
        // without a refusal; a symbolic link to a regular file counts, because the check follows
        // it.
        const auto path = std::filesystem::absolute(argument, error);
        if (!error && std::filesystem::is_regular_file(path, error)) options.files.push_back(fileLink(path));
    }
    return parsed;
}

// Does not check or complete the path: parse() has made it absolute before it calls this. Only the
// path is encoded, so the scheme in front stays readable as one.
std::string ViewerOptions::fileLink(const std::filesystem::path& file) {
    return "file://" + links::percentEncoded(file.string());
}

// An empty result means either that there was nothing to do or that model.pair is now set; a
// string is the sentence to refuse with, and model.pair is then unchanged. Meant to run once:
// after a success model.pair is set while pairFile still is too, so a second call would be refused
// as two codes.
std::optional<std::string> ViewerOptions::takePairingCodeFile(ViewerOptions& options) {
    if (!options.pairFile) return std::nullopt;
    const std::string& path = *options.pairFile;
    // Decided before anything is opened, so neither the file nor standard input is touched when
    // two codes compete.
    if (options.model.pair) return "--pair and --pair-file both give a code; give one";
    const bool standardInput = path == "-";
    // Standard input is duplicated so that the close() calls below can treat both cases alike:
    // they close the copy and leave the real descriptor 0 open. For a named file, O_CLOEXEC keeps
    // the descriptor out of programs started later, and O_NOCTTY keeps a terminal device given as
    // the path from becoming the controlling terminal.
    const int fd =
        standardInput ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "--pair-file: " + path + " cannot be read (" + std::strerror(errno) + ")";
    // The mode is taken from the open descriptor and not from the path, so it belongs to the very
    // file that is read below even if the path is replaced meanwhile. A file of mode 0600 passes,
    // one of 0640 or 0604 is refused. Pipes and terminals are not regular files and skip the test,
    // but standard input redirected from a regular file is held to it.
    struct stat about {};
    // A code others can read is a code they can pair with before you do.
    if (::fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && (about.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        ::close(fd);
        return "--pair-file: " + path + " can be read by other users; make it yours alone (chmod 600)";
    }
    // A code is a short line: more than a page is not one.
    std::string text;
    // Reading stops once the text is longer than 4096 bytes, which bounds it at 4096 + 1024 = 5120
    // even when the source never ends.
    char block[1024];
    for (;;) {
        // The loop reads on to the end of the input and not just to the end of the line, so a code
        // typed at a terminal needs Ctrl+D after it.
        const ssize_t got = ::read(fd, block, sizeof block);
        // A signal that interrupts the read is no end of input; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        // End of input and a failed read both leave the loop. A folder, for example, can be opened
        // but not read, so its text stays empty and the refusal below says that it holds no code.
        if (got <= 0) break;
        text.append(block, std::size_t(got));
        if (text.size() > 4096) break;
    }
    ::close(fd);
    // Only the first line is the code. "1234 \r\nnote" is cut at the "\r" to "1234 " and loses its
    // trailing blank next. Blanks in front are kept, and a file that begins with an empty line
    // counts as holding no code.
    const auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    // The length is judged after the cut: a file of 5000 bytes with a short first line is
    // accepted, while a first line of more than 4096 bytes is refused.
    if (text.empty() || text.size() > 4096) return "--pair-file: " + path + " holds no pairing code";
    options.model.pair = std::move(text);
    return std::nullopt;
}

// The list is built from the same table that parse() uses, so a new row appears here without
// further work; only the usage line is written by hand.
std::string ViewerOptions::help(bool all) {
    return switches::helpText("quorvane", "[switches] [quorvane:LINK] [FILE…]", switches::specs(table()),
                              all);
}

// Two of the aids make sense only for made-up hosts and are masked by that switch:
// --show-mac-status alone yields false and is not reported as a mistake. The pairing panel does
// not depend on it and passes straight through.
home::HomeAids ViewerOptions::homeAids() const {
    home::HomeAids aids;
    aids.pretendMacs = staging.pretendMacs;
    aids.showMacStatus = staging.pretendMacs && staging.showMacStatus;
    aids.pretendLastScreens = staging.pretendMacs && staging.pretendLastScreens;
    aids.showPairing = staging.showPairing;
    return aids;
}

} // namespace quorvane::client
