# Sourced by the commands in tools/machines/, which run scripts/test as
# another kind of machine than this one: from the checkout's root, as root.

machine=$(basename "$0")
# The folder each command keeps its logs (and what it caches) in.
own_folder=build/$machine

require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$machine: run it as root (with sudo): it $1" >&2
        exit 2
    fi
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

# What the file system's root holds, to show that the run wrote nothing there.
root_before=$(ls -A /)
root_unchanged() {
    local after
    after=$(ls -A /)
    [ "$after" = "$root_before" ] && return 0
    echo "$machine: the run changed what / holds:"
    diff <(echo "$root_before") <(echo "$after") | sed -n 's/^[<>] /    /p'
    return 1
}

# scripts/test's logs from the clone's build tree, and that tree's size.
keep_logs() {
    local clone=$1
    rm -rf "$own_folder/test-logs"
    [ ! -d "$clone/build/test-logs" ] || cp -r "$clone/build/test-logs" "$own_folder/test-logs"
    [ ! -d "$clone/build" ] || echo "$machine: the build tree holds $(du -sm "$clone/build" | cut -f1) MB"
}
