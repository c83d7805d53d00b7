# Sourced by wine_run and wine_server: the environment every Wine program here
# runs in, and the making of a prefix. Expects $prefix to hold an absolute path.

export WINEPREFIX="$prefix"
export WINEARCH=win64
# Wine's error messages stay on (they name a missing DLL, a lost wineserver);
# its hundreds of "not implemented" notes do not.
export WINEDEBUG=fixme-all
# No Mono or Gecko installer prompts: the programs here need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Wine with the address layout of its processes fixed. Debian's Wine has no
# preloader, which would reserve the addresses Wine needs before anything else
# is placed there; with the layout randomised, about one start in a few
# thousand fails before the program runs ("failed to map the shared user data").
wine() {
    setarch "$(uname -m)" -R wine "$@"
}

ready="$prefix/.ready"
# Making the prefix, and starting and stopping its wineserver.
prefix_log="$prefix.log"
# Wine's own messages from each run, under a header line per run.
runs_log="$prefix.runs.log"
# Written while a wineserver started by `wine_server start` should be running.
server_marker="$prefix.server"

# Wine's own lines on a program's standard error, as opposed to the program's:
# debug channels, and loader, client and server errors.
wine_message_pattern='^([0-9a-f]+:)?(err|warn|fixme|trace):|^wine( client error)?:|^wineserver:'
# Debian's launcher adds a note about 32-bit Wine to every run; it says nothing
# about the run, so it is dropped.
launcher_note_pattern='^it looks like wine32 is missing|^multiarch needs to be enabled|^execute "dpkg --add-architecture|^apt-get install wine32|^as root, please execute "apt-get install wine32'

make_prefix_once() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
    wine wineboot -i </dev/null >>"$prefix_log" 2>&1 || true
    wineserver -w
    [ -f "$prefix/.update-timestamp" ] || return 1
    local status=0
    wine cmd.exe /c exit 7 </dev/null >>"$prefix_log" 2>&1 || status=$?
    wineserver -w
    [ "$status" -eq 7 ]
}

# Makes the prefix on first use (about ten seconds), once even when several
# callers start together. A first Wine start can fail part way and leave a
# prefix without its system DLLs, so the prefix counts as made only after a
# program has run in it; a failed start is Wine's own, and is tried again.
ensure_prefix() {
    # Mending a prefix deletes it, so never touch a folder that holds anything else.
    if [ -e "$prefix" ] && [ ! -e "$prefix/system.reg" ] && [ -n "$(ls -A "$prefix")" ]; then
        echo "wine: $prefix is not empty and not a Wine prefix" >&2
        return 1
    fi
    mkdir -p "$(dirname "$prefix")"
    (
        flock 9
        [ -f "$ready" ] && exit 0
        : >"$prefix_log"
        # A copy of a prefix that works is ready at once; Wine finds a prefix's
        # wineserver by a file in it, which the copy must not share.
        if [ -n "${WINE_PREFIX_TEMPLATE:-}" ] && [ -f "$WINE_PREFIX_TEMPLATE/.ready" ]; then
            rm -rf "$prefix"
            cp -a "$WINE_PREFIX_TEMPLATE" "$prefix"
            rm -f "$prefix/wineserver"
            echo "wine: copied from $WINE_PREFIX_TEMPLATE" >>"$prefix_log"
            exit 0
        fi
        for attempt in 1 2 3; do
            if make_prefix_once; then
                touch "$ready"
                [ "$attempt" -eq 1 ] || echo "wine: the Wine prefix worked at attempt $attempt; see $prefix_log" >&2
                exit 0
            fi
            echo "wine: making the Wine prefix failed (attempt $attempt)" >>"$prefix_log"
        done
        echo "wine: could not make a working Wine prefix in $prefix:" >&2
        cat "$prefix_log" >&2
        exit 1
    ) 9>"$prefix.lock"
}

# The process id of the wineserver serving the prefix, or nothing. A wineserver
# works in a folder named after the prefix's device and inode.
server_pid() {
    [ -d "$prefix" ] || return 0
    local folder pid
    # shellcheck disable=SC2046
    folder=$(printf 'server-%x-%x' $(stat -c '%d %i' "$prefix"))
    for pid in $(pgrep -x 'wineserver(64)?'); do
        if [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" == */"$folder" ]]; then
            echo "$pid"
            return 0
        fi
    done
}

# The wineserver that `wine_server start` recorded, when it was started since
# this machine booted.
recorded_server() {
    local pid boot
    [ -f "$server_marker" ] || return 0
    read -r pid boot <"$server_marker" || true
    if [ "$boot" = "$(cat /proc/sys/kernel/random/boot_id)" ]; then
        echo "$pid"
    fi
}

# Every Wine process that runs in the prefix, the wineserver's background
# processes among them (they outlive a wineserver that was killed).
prefix_processes() {
    local folder pid
    for folder in /proc/[0-9]*; do
        pid=${folder#/proc/}
        [[ "$(readlink "$folder/exe" 2>/dev/null)" == /usr/lib/wine/* ]] || continue
        if { tr '\0' '\n' <"$folder/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
            echo "$pid"
        fi
    done
}
