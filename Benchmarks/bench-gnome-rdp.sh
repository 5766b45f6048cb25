#!/bin/sh
# GNOME's own remote desktop server, headless, as bench-latency's peer on a GNOME Wayland desktop
# ("bench-latency --rdp"): its RDP back end with a self-signed certificate made here at run time, a user name
# and a password, and xfreerdp with the graphics pipeline (/gfx) as its viewer. Everything it writes stays in
# FOLDER: the server's settings (a key file, not the user's settings), its credentials, the certificate.
# Only the benchmark needs it: apt-get install gnome-remote-desktop freerdp2-x11 openssl
#
#   bench-gnome-rdp serve FOLDER               the server for the desktop whose session bus and runtime folder
#                                              the environment names (DBUS_SESSION_BUS_ADDRESS,
#                                              XDG_RUNTIME_DIR); it becomes the server's process, which
#                                              listens on port 3389 and shares the compositor's monitor
#   bench-gnome-rdp view FOLDER WIDTH HEIGHT   xfreerdp on $DISPLAY, connected to it
set -eu

user=bench
password=bench-latency-rdp

case "${1:-}" in
serve)
    folder=$2
    mkdir -p "$folder/config"
    export XDG_CONFIG_HOME="$folder/config" GSETTINGS_BACKEND=keyfile
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
        -keyout "$folder/tls.key" -out "$folder/tls.crt" 2>/dev/null
    grdctl --headless rdp set-tls-cert "$folder/tls.crt"
    grdctl --headless rdp set-tls-key "$folder/tls.key"
    grdctl --headless rdp set-credentials "$user" "$password"
    # It takes input as the host does.
    grdctl --headless rdp disable-view-only
    grdctl --headless rdp enable
    exec /usr/libexec/gnome-remote-desktop-daemon --headless
    ;;
view)
    folder=$2
    mkdir -p "$folder/viewer-home"
    export HOME="$folder/viewer-home"
    exec xfreerdp /v:127.0.0.1:3389 /u:"$user" /p:"$password" /cert:ignore /gfx /w:"$3" /h:"$4" \
        /log-level:WARN
    ;;
*)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
