# shellcheck shell=bash
# Sourced by wine_run and wine_server: the environment every Wine program here
# runs in, and the making of a prefix. Expects $prefix to hold the prefix's
# one spelling (one_spelling, tools/output_folder.sh), by which its processes
# are known, and $prefix_as_typed, if set, the name a person typed.
# Also sourced for its settings by the harness's tests: the variables it sets
# are theirs too.
# shellcheck disable=SC2034
prefix=${prefix:?common.sh is sourced with \$prefix set}
#
# A prefix is the harness's own only when it carries the harness's folder,
# which is made before Wine writes anything there. Everything the harness
# keeps about a prefix (its logs, lock and state) lives in that folder, and a
# prefix without it (a person's ~/.wine, say) is refused and left as it was.

export WINEPREFIX="$prefix"
export WINEARCH=win64
# Wine's error messages stay on (they name a missing DLL, a lost wineserver);
# its hundreds of "not implemented" notes do not.
export WINEDEBUG=fixme-all
# Debian's Wine 10 aborts ("free(): invalid pointer") whenever TMPDIR is set,
# even to /tmp: Wine runs without it, and makes its temporary folders in /tmp.
unset TMPDIR
# No Mono or Gecko installer prompts: the programs here need neither. No menu
# entries or file associations in the person's home either (winemenubuilder).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Every time limit, as limit_NAME variables.
# shellcheck source=tools/time_limits
source "${QUILLFEN_TIME_LIMITS:-$(dirname "${BASH_SOURCE[0]}")/../time_limits}"
# The $SECONDS by which the running command must have ended, and what that
# limit is, for the messages; none until the command sets one (set_deadline).
deadline=
deadline_of=
set_deadline() {
    deadline=$((SECONDS + $1))
    deadline_of="the $1 s of $2"
}

harness_dir="$prefix/quillfen-harness"
# Written once a program has run in the prefix; holds the Wine it was made with.
ready="$harness_dir/ready"
# Making the prefix, and starting and stopping its wineserver.
prefix_log="$harness_dir/prefix.log"
# Wine's own messages from each run, under a header line per run.
runs_log="$harness_dir/runs.log"
# Written while a wineserver started by `wine_server start` should be running.
server_marker="$harness_dir/server"
# In a copy: the template it was copied from, written before the copy's first
# file and kept while it is emptied. Only a prefix with it may be emptied.
copy_record="$harness_dir/copy"

# Wine with the address layout of its processes fixed: with it randomised,
# Debian's Wine fails a start now and then (tools/wine/README.md).
wine_command=(setarch "$(uname -m)" -R wine)
wine() {
    "${wine_command[@]}" "$@"
}

# Wine's own lines on a program's standard error, as opposed to the program's:
# debug channels, and loader, client and server errors.
wine_message_pattern='^([0-9a-f]+:)?(err|warn|fixme|trace):|^wine( client error)?:|^wineserver:'
# Debian's launcher adds a note about 32-bit Wine to every run, and wineboot
# one about winemenubuilder, which is turned off above, to the first program of
# a wineserver; neither says anything about the run, so both are dropped.
launcher_note_pattern='^it looks like wine32 is missing|^multiarch needs to be enabled|^execute "dpkg --add-architecture|^apt-get install wine32|^as root, please execute "apt-get install wine32|process_run_key Error running cmd .*winemenubuilder\.exe'

# The rule for a folder a person names, which the prefix is.
# shellcheck source=tools/output_folder.sh
source "$(dirname "${BASH_SOURCE[0]}")/../output_folder.sh"

# Says why the prefix is refused, and exits; nothing in it has been touched.
refuse_prefix() {
    echo "$(basename "$0"): refusing to use ${prefix_as_typed:-$prefix} as a Wine prefix: $1; it is left as it was" >&2
    exit "${refusal_status:-2}"
}
# One line a prefix, in the records of what was ended (wine_server stop).
case $prefix in *$'\n'* | *$'\t'*) refuse_prefix "its path holds a tab or a line feed" ;; esac

# Makes the prefix the harness's own, or refuses it: only a missing or empty
# folder is taken, and marked before Wine writes into it. The claim is made
# under a lock on the folder itself, so that two callers claiming one new
# prefix together both take it, and neither mistakes the other's mark for a
# person's file.
claim_prefix() {
    local reason lock
    [ ! -L "$prefix" ] && [ -d "$harness_dir" ] && return 0
    reason=$(folder_refusal "$prefix")
    case $reason in
    "" | "it holds files") ;;
    *) refuse_prefix "$reason" ;;
    esac
    [ -e "$prefix" ] || mkdir -p "$prefix"
    exec {lock}<"$prefix"
    bounded "$limit_lock" "the wait for another process claiming the new prefix (a lock on the folder)" \
        flock "$lock" || exit "${refusal_status:-1}"
    if [ ! -d "$harness_dir" ]; then
        reason=$(folder_refusal "$prefix")
        case $reason in
        "") ;;
        "it holds files")
            refuse_prefix "$reason this harness did not make (a prefix of its own carries quillfen-harness/)"
            ;;
        *) refuse_prefix "$reason" ;;
        esac
        mkdir "$harness_dir"
        echo "This Wine prefix was made by Quillfen's test harness, which may end its programs, and delete and make it anew." >"$harness_dir/README"
    fi
    exec {lock}<&-
}

# Refuses a prefix that exists and is not the harness's own, or that could
# not be made (a path above it is not a folder).
require_own_prefix() {
    [ ! -L "$prefix" ] && [ -d "$harness_dir" ] && return 0
    local reason
    reason=$(folder_refusal "$prefix")
    [ -e "$prefix" ] || [ -L "$prefix" ] || [ -n "$reason" ] || return 0
    case $reason in
    "it is a symbolic link" | "it is not a folder" | "a path above it is not a folder")
        refuse_prefix "$reason"
        ;;
    *) refuse_prefix "it is not a prefix this harness made (those carry quillfen-harness/)" ;;
    esac
}

# Says that a step hung, on standard error and in the prefix's log (once,
# where standard error is that log).
report_hang() {
    echo "wine: $1, for the prefix $prefix" >&2
    [ ! -d "$harness_dir" ] || [ /dev/stderr -ef "$prefix_log" ] || echo "wine: $1" >>"$prefix_log"
}

# The seconds a step of SECONDS may take: fewer where the command it is a
# step of has less time left, and never below 0.
time_for() {
    local seconds=$1
    if [ -n "$deadline" ] && [ $((deadline - SECONDS)) -lt "$seconds" ]; then
        seconds=$((deadline - SECONDS))
    fi
    echo $((seconds < 0 ? 0 : seconds))
}

# Runs a command with a time limit, cut short where the command it is a step
# of runs out of time; when the time is up, says which step hung and for
# which prefix. `bounded SECONDS STEP COMMAND...`; COMMAND may be `wine`, run
# as every Wine program here is. A lock another process holds is waited for
# so too: `bounded SECONDS STEP flock FD`.
bounded() {
    local seconds=$1 step=$2 status=0 limit
    shift 2
    case $1 in
    wine) shift && set -- "${wine_command[@]}" "$@" ;;
    esac
    limit="$seconds s"
    seconds=$(time_for "$seconds")
    [ "$limit" = "$seconds s" ] || limit="$seconds s, what was left of $deadline_of"
    if [ "$seconds" -le 0 ]; then
        report_hang "$step was not started: no time was left of $deadline_of"
        return 124
    fi
    timeout --kill-after="$limit_grace" "$seconds" "$@" || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        report_hang "$step did not end within $limit"
    fi
    return "$status"
}

# Runs COMMAND until it succeeds, a tenth of a second apart, for at most
# SECONDS, fewer where the command it is a step of has less time left; fails
# when it never did.   `poll SECONDS COMMAND...`
poll() {
    local end
    end=$((SECONDS + $(time_for "$1")))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

# The Wine installed here, and how this harness makes a prefix; a prefix made
# by another Wine, or another way, is made anew.
prefix_kind() {
    echo "$(command wine --version 2>/dev/null); a copy shares nothing with its template, and names it"
}

prefix_is_ready() {
    [ -f "$ready" ] && [ "$(cat "$ready")" = "$(prefix_kind)" ]
}

# The folder Wine made in /tmp for the prefix's wineserver, whose name the
# prefix keeps: once the wineserver has ended, its lock is left there, and
# its socket too when it was killed; the folder goes whenever the harness has
# seen it end. Anything else there is left alone, and so is a socket that a
# process still listens on.
remove_server_folder() {
    local name folder own
    name=$(cat "$prefix/wineserver" 2>/dev/null) || return 0
    [[ $name =~ ^wine-[A-Za-z0-9]{6}$ ]] || return 0
    folder=/tmp/$name
    [ -d "$folder" ] && [ -O "$folder" ] && [ -z "$(server_pid)" ] || return 0
    own=$folder/$(server_folder_name) || return 0
    rm -f "$own/lock"
    if [ -S "$own/socket" ] && ! listened_on "$own/socket"; then
        rm -f "$own/socket"
    fi
    rmdir "$own" "$folder" 2>/dev/null || true
}

# Whether a process listens on the socket at PATH, in the file system or the
# abstract namespace: it is among the open sockets. (The path reaches awk
# through its environment, as it is.)
listened_on() {
    path=$1 awk '$NF == ENVIRON["path"] || $NF == "@" ENVIRON["path"] { found = 1 }
        END { exit !found }' /proc/net/unix
}

# Whether an X server listens on display NUMBER now. (Xvfb started with
# -displayfd writes no lock file to tell.)
display_in_use() {
    listened_on "/tmp/.X11-unix/X$1"
}

# What tells the socket of display NUMBER that an X server made from one made
# in its place later: its inode and time of change; "-" when there is none.
socket_identity() {
    stat -c '%i:%.9Z' "/tmp/.X11-unix/X$1" 2>/dev/null || echo -
}

# Records an X display started for the prefix (tools/wine/session.py starts
# them), in the harness's folder: "NUMBER PID SOCKET" a line, SOCKET the
# identity of the socket its X server made.   `record_display NUMBER PID`
record_display() {
    echo "$1 $2 $(socket_identity "$1")" >>"$harness_dir/displays"
}

# The X displays recorded for the prefix (record_display): once the X server
# of one has ended, the socket it left in /tmp/.X11-unix, which a killed X
# server cannot remove, is removed; not a socket another X server has made
# since, nor one that anything listens on.
remove_ended_displays() {
    local record="$harness_dir/displays" number pid made socket
    [ -f "$record" ] || return 0
    while read -r number pid made; do
        [[ $number =~ ^[0-9]+$ && $pid =~ ^[0-9]+$ ]] || continue
        # Still running: not a zombie, and started for this prefix (not a
        # process that has its number since).
        if [ "$(sed 's/.*) //; s/ .*//' "/proc/$pid/stat" 2>/dev/null)" != Z ] &&
            grep -qzxF "QUILLFEN_DISPLAY_FOR=$prefix" "/proc/$pid/environ" 2>/dev/null; then
            continue
        fi
        socket=/tmp/.X11-unix/X$number
        if [ -S "$socket" ] && [ "$(socket_identity "$number")" = "$made" ] &&
            ! display_in_use "$number"; then
            rm -f "$socket"
        fi
    done <"$record"
    rm -f "$record"
}

# Whether the prefix holds more than an emptied one keeps: the harness's
# folder, and the name of its wineserver's folder (empty_prefix).
holds_more_than_an_emptied_prefix() {
    [ -n "$(find "$prefix" -mindepth 1 -maxdepth 1 ! -name quillfen-harness ! -name wineserver \
        -print -quit)" ]
}

# Everything in the prefix but the harness's own folder: the prefix itself,
# and so its identity for the wineserver, stays; so do the logs, and the
# record of a copy's template (an emptied copy is still a copy), but nothing
# that described what was there. The name of its wineserver's folder in /tmp
# stays too while that folder could not be removed (a process of it had not
# ended yet), so that a later stop can still remove it.
empty_prefix() {
    local name keep=quillfen-harness
    remove_server_folder
    rm -f "$ready" "$server_marker"
    name=$(cat "$prefix/wineserver" 2>/dev/null) || true
    if [[ $name =~ ^wine-[A-Za-z0-9]{6}$ ]] && [ -d "/tmp/$name" ]; then
        keep=wineserver
    fi
    find "$prefix" -mindepth 1 -maxdepth 1 ! -name quillfen-harness ! -name "$keep" -exec rm -rf {} +
}

# Ends the prefix's wineserver, or waits for it to end by itself (`-w`), and
# removes its folder in /tmp once it has; `wineserver -k` makes that folder
# when no wineserver was running.
end_server() {
    local how=$1 what=$2 status=0
    bounded "$limit_wineserver_end" "$what" wineserver "$how" >>"$prefix_log" 2>&1 || status=$?
    remove_server_folder
    return "$status"
}

make_prefix_once() {
    end_server -k "ending the prefix's wineserver (wineserver -k)" || true
    empty_prefix
    bounded "$limit_wineboot" "making the prefix (wineboot -i)" wine wineboot -i \
        </dev/null >>"$prefix_log" 2>&1 || true
    end_server -w "waiting for the wineserver after wineboot (wineserver -w)" || return 1
    [ -f "$prefix/.update-timestamp" ] || return 1
    local status=0
    bounded "$limit_first_program" "the first program in the new prefix (cmd.exe)" \
        wine cmd.exe /c exit 7 </dev/null >>"$prefix_log" 2>&1 || status=$?
    end_server -w "waiting for the wineserver after cmd.exe (wineserver -w)" || return 1
    [ "$status" -eq 7 ]
}

# A copy of the template prefix, into the emptied prefix, that shares nothing
# with it: every file its own, so that nothing a program does in the copy
# reaches the template or another copy. Symbolic links are copied as links,
# never followed. Fails, saying why, when anything cannot be copied.
copy_prefix_from() {
    local template=$1 entry
    for entry in "$template"/* "$template"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        # Wine finds a prefix's wineserver by this file, which the copy must not share.
        case ${entry##*/} in quillfen-harness | wineserver) continue ;; esac
        cp -a "$entry" "$prefix/" || return 1
    done
}

# Makes the prefix on first use, once even when several callers start
# together. A first Wine start can fail part way and leave a prefix without
# its system DLLs, so the prefix counts as made only after a program has run
# in it; a failed start is Wine's own, and is tried again while there is
# time. With WINE_PREFIX_TEMPLATE, the prefix is a copy of that prefix, which
# must be ready (a template that is not is refused, not made or replaced
# here). All of it, the wait for another caller included, ends within
# limit_prefix, or sooner where the command runs out of time.
ensure_prefix() {
    local command_deadline=$deadline command_deadline_of=$deadline_of status
    if [ -z "$deadline" ] || [ $((deadline - SECONDS)) -gt "$limit_prefix" ]; then
        set_deadline "$limit_prefix" "making the prefix"
    fi
    claim_prefix
    (
        bounded "$limit_prefix" "the wait for another process making the prefix (lock $harness_dir/lock)" \
            flock 9 || exit 1
        prefix_is_ready && exit 0
        : >"$prefix_log"
        local template=${WINE_PREFIX_TEMPLATE:-}
        if [ -n "$template" ]; then
            template=$(realpath -m "$template")
            if [ "$(cat "$template/quillfen-harness/ready" 2>/dev/null)" != "$(prefix_kind)" ]; then
                echo "wine: cannot copy $template to $prefix: it is not a ready prefix of this Wine; make it first (tools/wine/wine_server make $template)" |
                    tee -a "$prefix_log" >&2
                exit 1
            fi
            end_server -k "ending the prefix's wineserver (wineserver -k)" || true
            empty_prefix
            # Before the copy's first file: what has no record is never emptied.
            echo "$template" >"$copy_record"
            local errors
            if ! errors=$(copy_prefix_from "$template" 2>&1); then
                empty_prefix
                {
                    echo "wine: copying $template to $prefix failed; the copy is emptied, and made anew on its next use:"
                    printf '%s\n' "$errors" | sed 's/^/    /'
                } | tee -a "$prefix_log" >&2
                exit 1
            fi
            echo "wine: copied from $template" >>"$prefix_log"
            prefix_kind >"$ready"
            exit 0
        fi
        # Made by Wine, so not a copy, from before Wine's first file.
        rm -f "$copy_record"
        local attempt=0
        while [ "$attempt" -lt 3 ] && [ "$SECONDS" -lt "$deadline" ]; do
            attempt=$((attempt + 1))
            if make_prefix_once; then
                prefix_kind >"$ready"
                [ "$attempt" -eq 1 ] || echo "wine: the Wine prefix worked at attempt $attempt; see $prefix_log" >&2
                exit 0
            fi
            echo "wine: making the Wine prefix failed (attempt $attempt)" >>"$prefix_log"
        done
        echo "wine: could not make a working Wine prefix in $prefix ($attempt attempts, within $deadline_of):" >&2
        cat "$prefix_log" >&2
        exit 1
    ) 9>>"$harness_dir/lock"
    status=$?
    deadline=$command_deadline deadline_of=$command_deadline_of
    return "$status"
}

# The name of the folder a wineserver of the prefix works in, after the
# prefix's device and inode.
server_folder_name() {
    local device inode
    read -r device inode < <(stat -c '%d %i' "$prefix") || return 1
    printf 'server-%x-%x' "$device" "$inode"
}

# The process id of the wineserver serving the prefix, or nothing. A wineserver
# works in its folder (server_folder_name), and for a moment in the prefix
# itself, whenever it saves the registry there.
server_pid() {
    [ -d "$prefix" ] || return 0
    local folder pid cwd
    folder=$(server_folder_name) || return 0
    for pid in $(pgrep -x 'wineserver(64)?'); do
        cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
        if [[ $cwd == */"$folder" || $cwd == "$prefix" ]]; then
            echo "$pid"
            return 0
        fi
    done
}

# The folder in /proc through which a process shows its command line: its
# own, or a live thread's once its main thread has ended (a Wine program can
# go on in its other threads, and the kernel then shows it only through them).
# Fails once the process has gone.
showing_thread() {
    local thread
    for thread in "/proc/$1" "/proc/$1"/task/*; do
        if [ -n "$({ tr -d '\0' <"$thread/cmdline"; } 2>/dev/null)" ]; then
            echo "$thread"
            return 0
        fi
    done
    return 1
}

# The program a process runs, as its command line names it (a Wine process's
# names its Windows path).
process_program() {
    local thread
    thread=$(showing_thread "$1") || return 0
    { tr '\0' '\n' <"$thread/cmdline"; } 2>/dev/null | head -n 1 || true
}

# What a process is doing, for a person to read: "STATE WAITS_IN COMMAND",
# its state (R, S, Z...), the kernel function it waits in ("-" for none) and
# its command line; nothing once it has gone.
process_description() {
    local thread state waits_in command
    thread=$(showing_thread "$1") || return 0
    state=$(sed 's/.*) //; s/ .*//' "$thread/stat" 2>/dev/null) || return 0
    waits_in=$(cat "$thread/wchan" 2>/dev/null) || true
    [ -n "$waits_in" ] && [ "$waits_in" != 0 ] || waits_in=-
    command=$({ tr '\0' ' ' <"$thread/cmdline"; } 2>/dev/null) || return 0
    echo "$state $waits_in ${command% }"
}

# What the process runs, for a person to read: its program's file name.
process_name() {
    local program
    program=$(process_program "$1")
    program=${program##*[\\/]}
    echo "${program:-gone}"
}

# Whether the process runs one of Wine's own programs, from the prefix's
# C:\windows (services.exe, winedevice.exe and the like).
wine_own_program() {
    local program
    program=$(process_program "$1")
    [[ ${program,,} == c:\\windows\\* ]]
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

# Every process started for the prefix: its Wine processes (the wineserver's
# background processes among them, which outlive a wineserver that was
# killed), and with `displays`, the X servers the live tests started for it.
# Each is known by its environment, which names the prefix: its threads'
# environment, since a Wine process can go on in its other threads once its
# main thread has ended, and the kernel then shows the process's environment
# and program only through them.
prefix_processes() {
    local variables=(-e "WINEPREFIX=$prefix") environ pid exe
    local -A seen=()
    [ "${1:-}" != displays ] || variables+=(-e "QUILLFEN_DISPLAY_FOR=$prefix")
    while IFS= read -r environ; do
        pid=${environ#/proc/}
        pid=${pid%%/*}
        [ -z "${seen[$pid]:-}" ] || continue
        exe=$(readlink "${environ%/environ}/exe" 2>/dev/null) || continue
        seen[$pid]=1
        case $exe in
        /usr/lib/wine/*) echo "$pid" ;;
        */Xvfb) [ "${1:-}" != displays ] || echo "$pid" ;;
        esac
    # The threads' files through xargs: a busy machine's are too many for one
    # command line.
    done < <(printf '%s\0' /proc/[0-9]*/task/[0-9]*/environ |
        xargs -0 grep -lzxF "${variables[@]}" 2>/dev/null)
}
