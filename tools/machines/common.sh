# shellcheck shell=bash
# Sourced by the commands in tools/machines/, which run scripts/test as
# another kind of machine than this one: from the checkout's root, as root.

machine=$(basename "$0")
# The folder each command keeps its logs (and what it caches) in.
own_folder=build/$machine
# Every time limit, as limit_NAME variables.
# shellcheck source=tools/time_limits
source "${QUILLFEN_TIME_LIMITS:-tools/time_limits}"

require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$machine: run it as root (with sudo): it $1" >&2
        exit 2
    fi
}

# Before any long step: the namespaces the command runs in can be made here.
# Without CAP_SYS_ADMIN (in many containers) they cannot.
require_namespaces() {
    local said
    if ! said=$(unshare --mount --pid --net --fork --kill-child true 2>&1); then
        echo "$machine: cannot make the mount, PID and network namespaces it runs in (${said//$'\n'/ }): it needs root with CAP_SYS_ADMIN, which this machine or container does not give" >&2
        exit 2
    fi
}

# Whoever owns the checkout gets back what the command made in the build
# tree, so that they can remove it without root (rm -rf build, git clean).
checkout_owner=$(stat -c %u:%g .)
made_build_folder=false
[ -d build ] || made_build_folder=true
give_back_to_owner() {
    [ "$checkout_owner" != 0:0 ] || return 0
    [ ! -d "$own_folder" ] || find "$own_folder" -xdev -exec chown -h "$checkout_owner" {} +
    ! $made_build_folder || chown "$checkout_owner" build
}

# Makes the command's folder in the build tree, or refuses one it did not make.
claim_own_folder() {
    if [ -L "$own_folder" ] || { [ -e "$own_folder" ] && [ ! -f "$own_folder/.quillfen-machine" ]; }; then
        echo "$machine: refusing to use $own_folder: it is not a folder of this command's; it is left as it was" >&2
        exit 2
    fi
    mkdir -p "$own_folder"
    echo "The logs (and caches) of tools/machines/$machine, which may replace what it holds." \
        >"$own_folder/.quillfen-machine"
}

# A fresh clone of the checkout's HEAD (uncommitted changes are not in it).
clone_head() {
    git clone --quiet --no-hardlinks "$PWD" "$1" &&
        git -C "$1" checkout --quiet --detach "$(git rev-parse HEAD)" || return 1
    if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
        echo "$machine: note: testing HEAD, without the checkout's uncommitted changes"
    fi
}

# Its standard input, each line indented under a message.
indent() {
    sed 's/^/    /'
}

# What a run could leave behind where nothing of it belongs: the entries of
# the root folder, of the temporary folders and of the X servers' socket
# folder, of the file system at ROOT (/ by default), a line each, as paths
# within it.
outside_entries() {
    local root=${1:-}
    find "$root/" "$root/tmp" "$root/var/tmp" "$root/dev/shm" "$root/tmp/.X11-unix" \
        -mindepth 1 -maxdepth 1 2>/dev/null | sed "s|^$root||" | LC_ALL=C sort -u
}

# Fails, naming them, when entries appeared outside since BEFORE (a listing
# of outside_entries ROOT). Entries that went are not the run's to judge, nor
# is the X servers' socket folder, which the first X server on a machine
# makes (the sockets in it are).
nothing_new_outside() {
    local before=$1 root=${2:-} new
    new=$(LC_ALL=C comm -13 <(echo "$before") <(outside_entries "$root") | grep -vx /tmp/.X11-unix)
    [ -z "$new" ] && return 0
    echo "$machine: the run left these behind${root:+ in $root}:"
    indent <<<"$new"
    return 1
}

# scripts/test's logs from the clone's build tree, and that tree's size.
keep_logs() {
    local clone=$1
    rm -rf "$own_folder/test-logs"
    [ ! -d "$clone/build/test-logs" ] || cp -r "$clone/build/test-logs" "$own_folder/test-logs"
    [ ! -d "$clone/build" ] || echo "$machine: the build tree holds $(du -sm "$clone/build" | cut -f1) MB"
}

# Searches the root file system, and no other it holds, but for the places
# anyone may write to that lie on others (/var/tmp, /dev/shm, /run/lock,
# /dev/mqueue), leaving out /proc, /sys and the paths given after the find
# expression's end (--): prints what the expression finds. Fails, saying so,
# when the search does not end within limit_owned_files_scan, or when find
# fails for another reason than a file that went while it looked.
#   search_root_file_system EXPRESSION... -- [LEFT_OUT...]
search_root_file_system() {
    local expression=() left_out=(-path /proc -o -path /sys) roots=(/) place found status=0
    local errors="$own_folder/search-errors"
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        expression+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    # By identity, not by a pattern: a checkout's path may hold "[" or "*".
    for place in "$@"; do
        left_out+=(-o -samefile "$place")
    done
    for place in /var/tmp /dev/shm /run/lock /dev/mqueue; do
        if [ -d "$place" ] && [ "$(stat -c %d "$place")" != "$(stat -c %d /)" ]; then
            roots+=("$place")
        fi
    done
    found=$(timeout --kill-after="$limit_grace" "$limit_owned_files_scan" \
        find "${roots[@]}" -xdev \( "${left_out[@]}" \) -prune -o "${expression[@]}" \
        2>"$errors") || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "$machine: the search of ${roots[*]} for the files a user owns did not end within $limit_owned_files_scan s" >&2
        return 1
    fi
    # Only a file that went while find looked, and said so, is no failure.
    if [ "$status" -ne 0 ] && { [ ! -s "$errors" ] || grep -qv 'No such file or directory$' "$errors"; }; then
        echo "$machine: the search of ${roots[*]} for the files a user owns failed (status $status):" >&2
        head -n 5 "$errors" | indent >&2
        return 1
    fi
    rm -f "$errors"
    [ -z "$found" ] || echo "$found"
}

# The first user id from 2000 on that no account or group has, and that is
# none of the ids on standard input (one a line): the harness's tests take
# theirs so too.
first_free_user_id() {
    local taken uid=2000
    taken=$(cat)
    while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null ||
        grep -qxF "$uid" <<<"$taken"; do
        uid=$((uid + 1))
    done
    echo "$uid"
}

# A free user id (first_free_user_id) that owns no file search_root_file_system
# finds (as owner or group), so that every file it owns there after a run is
# the run's.
unused_user_id() {
    local owners
    owners=$(search_root_file_system \( -uid +1999 -o -gid +1999 \) -printf '%U\n%G\n' --) ||
        return 1
    first_free_user_id <<<"$owners"
}
