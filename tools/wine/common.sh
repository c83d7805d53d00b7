# Sourced by wine_run and wine_server: the environment every Wine program here
# runs in, and the making of a prefix. Expects $prefix to hold an absolute path.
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

harness_dir="$prefix/quillfen-harness"
# Written once a program has run in the prefix; holds the Wine it was made with.
ready="$harness_dir/ready"
# Making the prefix, and starting and stopping its wineserver.
prefix_log="$harness_dir/prefix.log"
# Wine's own messages from each run, under a header line per run.
runs_log="$harness_dir/runs.log"
# Written while a wineserver started by `wine_server start` should be running.
server_marker="$harness_dir/server"
# The files the prefix shares with its template and the template's other
# copies, as they were when it was made: inode, size, time of last write, mode
# and path, a line each.
shared_list="$harness_dir/shared-files"
# In a copy: the template it was copied from.
template_record="$harness_dir/template"

# As root, Wine would write through the read-only files that prefix copies
# share with their template, or make them writable again: without the
# capabilities to override file permissions and ownership, and with those
# files owned by another user, it is refused both.
drop_privileges=()
if [ "$(id -u)" -eq 0 ]; then
    drop_privileges=(setpriv --bounding-set -dac_override,-dac_read_search,-fowner)
fi
# The owner of the files copies share, when the harness runs as root: nobody.
shared_owner=65534:65534

# Wine with the address layout of its processes fixed. Debian's Wine has no
# preloader, which would reserve the addresses Wine needs before anything else
# is placed there; with the layout randomised, about one start in a few
# thousand fails before the program runs ("failed to map the shared user data").
wine_command=("${drop_privileges[@]}" setarch "$(uname -m)" -R wine)
wine() {
    "${wine_command[@]}" "$@"
}
wineserver() {
    "${drop_privileges[@]}" command wineserver "$@"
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
    echo "$(basename "$0"): refusing to use $prefix as a Wine prefix: $1; it is left as it was" >&2
    exit "${refusal_status:-2}"
}

# Makes the prefix the harness's own, or refuses it: only a missing or empty
# folder is taken, and marked before Wine writes into it.
claim_prefix() {
    local reason
    [ ! -L "$prefix" ] && [ -d "$harness_dir" ] && return 0
    reason=$(folder_refusal "$prefix")
    case $reason in
    "") ;;
    "it holds files")
        refuse_prefix "$reason this harness did not make (a prefix of its own carries quillfen-harness/)"
        ;;
    *) refuse_prefix "$reason" ;;
    esac
    mkdir -p "$harness_dir"
    echo "This Wine prefix was made by Quillfen's test harness, which may end its programs, and delete and make it anew." >"$harness_dir/README"
}

# Refuses a prefix that exists and is not the harness's own.
require_own_prefix() {
    [ ! -L "$prefix" ] && { [ ! -e "$prefix" ] || [ -d "$harness_dir" ]; } && return 0
    local reason
    reason=$(folder_refusal "$prefix")
    case $reason in
    "it is a symbolic link" | "it is not a folder") refuse_prefix "$reason" ;;
    *) refuse_prefix "it is not a prefix this harness made (those carry quillfen-harness/)" ;;
    esac
}

# Runs a command with a time limit; when it runs out, says which step hung and
# for which prefix. `bounded SECONDS STEP COMMAND...`; COMMAND may be `wine`.
bounded() {
    local seconds=$1 step=$2 status=0
    shift 2
    case $1 in
    wine) shift && set -- "${wine_command[@]}" "$@" ;;
    wineserver) shift && set -- "${drop_privileges[@]}" wineserver "$@" ;;
    esac
    timeout --kill-after=10 "$seconds" "$@" || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "wine: $step did not end within $seconds s, for the prefix $prefix" >&2
        [ ! -d "$harness_dir" ] || echo "wine: $step did not end within $seconds s" >>"$prefix_log"
    fi
    return "$status"
}

# The Wine installed here, and how this harness makes a prefix; a prefix made
# by another Wine, or another way, is made anew.
prefix_kind() {
    echo "$(command wine --version 2>/dev/null); Wine's program files shared read-only, and listed"
}

prefix_is_ready() {
    [ -f "$ready" ] && [ "$(cat "$ready")" = "$(prefix_kind)" ]
}

# The folder Wine made in /tmp for the prefix's wineserver, whose name the
# prefix keeps: once the wineserver has ended, only its lock is left there.
# Anything else there is left alone.
remove_server_folder() {
    local name folder
    name=$(cat "$prefix/wineserver" 2>/dev/null) || return 0
    [[ $name =~ ^wine-[A-Za-z0-9]{6}$ ]] || return 0
    folder=/tmp/$name
    [ -d "$folder" ] && [ -O "$folder" ] && [ -z "$(server_pid)" ] || return 0
    rm -f "$folder"/server-*/lock
    rmdir "$folder"/server-* "$folder" 2>/dev/null || true
}

# Everything in the prefix but the harness's own folder: the prefix itself,
# and so its identity for the wineserver, stays; so do the logs, but nothing
# that described what was there.
empty_prefix() {
    remove_server_folder
    rm -f "$ready" "$server_marker" "$shared_list" "$template_record" "$harness_dir/virtual-desktop"
    find "$prefix" -mindepth 1 -maxdepth 1 ! -name quillfen-harness -exec rm -rf {} +
}

make_prefix_once() {
    bounded 60 "ending the prefix's wineserver (wineserver -k)" wineserver -k >/dev/null 2>&1 || true
    empty_prefix
    bounded 300 "making the prefix (wineboot -i)" wine wineboot -i </dev/null >>"$prefix_log" 2>&1 || true
    bounded 60 "waiting for the wineserver after wineboot (wineserver -w)" wineserver -w || return 1
    [ -f "$prefix/.update-timestamp" ] || return 1
    local status=0
    bounded 120 "the first program in the new prefix (cmd.exe)" wine cmd.exe /c exit 7 \
        </dev/null >>"$prefix_log" 2>&1 || status=$?
    bounded 60 "waiting for the wineserver after cmd.exe (wineserver -w)" wineserver -w || return 1
    [ "$status" -eq 7 ]
}

# Wine's own program files and tables in a prefix: installed once by wineboot
# and never written by a running program. Prefix copies share them.
wine_program_files() {
    find "$1/drive_c/windows" -type f \( -name '*.dll' -o -name '*.exe' -o -name '*.sys' \
        -o -name '*.drv' -o -name '*.ocx' -o -name '*.cpl' -o -name '*.acm' -o -name '*.tlb' \
        -o -name '*.ds' -o -name '*.com' -o -name '*.nls' \) "${@:2}"
}

# The state of the prefix's program files, in the form of its shared list.
# A file that goes while it is listed (a program's, in a folder beside them)
# is left out, and is no longer shared.
program_files_state() {
    (cd "$1" && wine_program_files . -printf '%i %s %T@ %m %p\n' 2>/dev/null) || true
}

# The files of PREFIX's shared list that are still shared (the same inode) but
# were written, or had their mode changed, since the list was made. Nothing
# when the prefix shares nothing.
changed_shared_files() {
    local list="$1/quillfen-harness/shared-files"
    [ -f "$list" ] || return 0
    program_files_state "$1" | awk '
        { path = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", path) }
        NR == FNR { recorded[path] = $0; inode[path] = $1; next }
        (path in inode) && inode[path] == $1 && recorded[path] != $0 { print path }' "$list" -
}

# Fails when a program wrote into the prefix's shared files, and says which,
# and that the prefix and its template are made anew on their next use: a
# write into a file that copies share reaches every one of them, so none may
# go on as if nothing had happened.
check_shared_files() {
    local changed template
    changed=$(changed_shared_files "$prefix")
    [ -n "$changed" ] || return 0
    template=$(cat "$template_record" 2>/dev/null || true)
    rm -f "$ready"
    [ -z "$template" ] || rm -f "$template/quillfen-harness/ready"
    local sharers="other prefixes"
    [ -z "$template" ] || sharers="its template $template and the other copies of it"
    {
        echo "$(basename "$0"): a program wrote into Wine's program files, which $prefix shares with $sharers:"
        printf '%s\n' "$changed" | head -n 10 | sed 's/^/    /'
        echo "$(basename "$0"): the write reached every prefix that shares them; ${template:+the template and }this prefix are made anew on their next use"
    } | tee -a "$prefix_log" >&2
    return 1
}

# A copy of the template prefix that shares Wine's program files with it, hard
# linked and read-only, and has its own copy of everything else (the registry
# above all), so that nothing a program does in the copy reaches the template.
# Symbolic links are copied as links: never followed, never written through.
copy_prefix_from() {
    local template=$1 entry
    empty_prefix
    for entry in "$template"/* "$template"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        # Wine finds a prefix's wineserver by this file, which the copy must not share.
        case ${entry##*/} in quillfen-harness | wineserver) continue ;; esac
        cp -a --link "$entry" "$prefix/"
    done
    # Whatever is not one of Wine's program files becomes the copy's own.
    local file
    LC_ALL=C comm -z -23 <(cd "$prefix" && find . -path ./quillfen-harness -prune -o ! -type d -print0 |
        LC_ALL=C sort -z) <(cd "$prefix" && wine_program_files . -print0 | LC_ALL=C sort -z) |
        while IFS= read -r -d '' file; do
            # -T: a link to a folder is replaced, not moved into.
            cp -a "$prefix/$file" "$prefix/$file.copy" && mv -fT "$prefix/$file.copy" "$prefix/$file"
        done
    cp "$template/quillfen-harness/shared-files" "$shared_list"
    echo "$template" >"$template_record"
}

# Makes the prefix on first use (about ten seconds), once even when several
# callers start together. A first Wine start can fail part way and leave a
# prefix without its system DLLs, so the prefix counts as made only after a
# program has run in it; a failed start is Wine's own, and is tried again.
# With WINE_PREFIX_TEMPLATE naming a ready prefix, the prefix is a copy of it.
ensure_prefix() {
    claim_prefix
    (
        if ! flock -w 600 9; then
            echo "wine: waited 600 s for another process making the prefix $prefix (lock $harness_dir/lock)" >&2
            exit 1
        fi
        prefix_is_ready && exit 0
        : >"$prefix_log"
        local template=${WINE_PREFIX_TEMPLATE:-}
        if [ -n "$template" ]; then
            template=$(realpath -m "$template")
            if [ "$(cat "$template/quillfen-harness/ready" 2>/dev/null)" = "$(prefix_kind)" ]; then
                local changed
                changed=$(changed_shared_files "$template")
                if [ -n "$changed" ]; then
                    rm -f "$template/quillfen-harness/ready"
                    {
                        echo "wine: not copying $template: a program wrote into the program files it shares (it is made anew on its next use):"
                        printf '%s\n' "$changed" | head -n 10 | sed 's/^/    /'
                    } >&2
                    exit "${refusal_status:-1}"
                fi
                bounded 60 "ending the prefix's wineserver (wineserver -k)" wineserver -k >/dev/null 2>&1 || true
                copy_prefix_from "$template"
                echo "wine: copied from $template" >>"$prefix_log"
                prefix_kind >"$ready"
                exit 0
            fi
            echo "wine: $template is not a ready prefix of this Wine ($(cat "$template/quillfen-harness/ready" 2>&1) / $(prefix_kind)); making one of its own" >>"$prefix_log"
        fi
        for attempt in 1 2 3; do
            if make_prefix_once; then
                # Read-only, so that no program changes what copies share.
                wine_program_files "$prefix" -exec chmod a-w {} +
                [ "$(id -u)" -ne 0 ] || wine_program_files "$prefix" -exec chown "$shared_owner" {} +
                program_files_state "$prefix" >"$shared_list"
                prefix_kind >"$ready"
                [ "$attempt" -eq 1 ] || echo "wine: the Wine prefix worked at attempt $attempt; see $prefix_log" >&2
                exit 0
            fi
            echo "wine: making the Wine prefix failed (attempt $attempt)" >>"$prefix_log"
        done
        echo "wine: could not make a working Wine prefix in $prefix:" >&2
        cat "$prefix_log" >&2
        exit 1
    ) 9>>"$harness_dir/lock"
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

# Every process started for the prefix: its Wine processes (the wineserver's
# background processes among them, which outlive a wineserver that was
# killed), and with `displays`, the X servers the live tests started for it.
# Each is known by its environment, which names the prefix.
prefix_processes() {
    local variables=(-e "WINEPREFIX=$prefix") environ pid exe
    [ "${1:-}" != displays ] || variables+=(-e "QUILLFEN_DISPLAY_FOR=$prefix")
    for environ in $(grep -lzxF "${variables[@]}" /proc/[0-9]*/environ 2>/dev/null); do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
        case $exe in
        /usr/lib/wine/*) echo "$pid" ;;
        */Xvfb) [ "${1:-}" != displays ] || echo "$pid" ;;
        esac
    done
}
