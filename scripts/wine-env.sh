# Shared shell functions for the scripts: installing what is missing, Xvfb, and private Wine prefixes.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
DEBIAN_PACKAGES="cmake make g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 xvfb x11-utils xdotool
  imagemagick googletest chromium ca-certificates nsis osslsigncode locales"

say() { printf '%s\n' "$*" >&2; }

# The release's version: the one place it is kept is the file VERSION.
releaseVersion() { tr -d ' \r\n' <"$ROOT/VERSION"; }

# A Linux path as Wine's Z: drive names it.
winPath() { printf 'Z:%s' "${1//\//\\}"; }

# Installs the Debian packages that are not there yet (apt-get update first, once).
installPackages() {
    local missing=() p
    for p in $DEBIAN_PACKAGES "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    # Node.js may come from elsewhere than Debian, with npm inside it.
    command -v node >/dev/null || missing+=(nodejs)
    command -v npm >/dev/null || missing+=(npm)
    [ ${#missing[@]} -eq 0 ] && return 0
    say "Installing: ${missing[*]}"
    local sudo=; [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null &&
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures BUILD_DIR for the Windows executables.
configureBuild() {
    cmake -S "$ROOT" -B "$BUILD_DIR" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-posix.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
}

# Builds the given targets into a configured BUILD_DIR, or every target when none is given. Several are
# built as one target, zevik_build_set (tests/CMakeLists.txt), configured to depend on them: the top
# Makefile would build them one after another.
buildTargets() {
    if [ $# -gt 1 ]; then
        configureBuildSet "$@" || return 1
        set -- zevik_build_set
    fi
    cmake --build "$BUILD_DIR" -j "$(nproc)" ${1:+--target "$@"} >/dev/null
}

# Configures zevik_build_set to depend on the given targets, unless it does already: never while another
# build runs in BUILD_DIR, whose Makefiles it writes anew.
configureBuildSet() {
    local set
    set=$(IFS=';'; printf '%s' "$*")
    grep -qxF "ZEVIK_BUILD_SET:STRING=$set" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null ||
        cmake -S "$ROOT" -B "$BUILD_DIR" "-DZEVIK_BUILD_SET=$set" >/dev/null
}

# Configures and builds the Windows executables into BUILD_DIR: ZEVIK_BUILD_TARGETS, or every target.
buildAll() {
    # shellcheck disable=SC2086 # a list of target names
    configureBuild && buildTargets ${ZEVIK_BUILD_TARGETS:-}
}

# Starts Xvfb of the given size (1280x800 unless told) in a session of its own, so that Ctrl-C on the
# terminal does not end it under a running program; sets DISPLAY and XVFB_PID. XVFB_ENTRY, when set, is
# the command that enters the network it runs in.
# In the machine's network the server picks a free number itself and reports it (-displayfd), so that two
# scripts started at the same moment never take the same one. A server in a network of its own would pick
# one that is free in that network only (its abstract socket): servers in different networks would then
# share a number, and with it the file that the keyboard map is compiled into (server-N.xkm in
# /var/lib/xkb), which each compiles at its start and at every reset, whenever its last client leaves, as
# between two tests; one compiling while another rewrites the file fails and ends. So there the number is
# chosen here, machine-wide: one held by a lock that the server itself keeps open (so it is free again
# once the server ends, however it ends), or by another server's lock file or socket, is passed over.
# Every server runs without resets (-noreset): a reset also refuses the clients that connect while it
# lasts, about one in a hundred when programs come and go one after the other, as between two tests once
# a prefix's last program has ended.
DISPLAY_LOCKS=/tmp/.zevik-displays
startXvfb() {
    local size=${1:-1280x800} reported n= i attempt number=
    reported=$(mktemp) || return 1
    [ -n "${XVFB_ENTRY:-}" ] && { mkdir -p "$DISPLAY_LOCKS" && chmod 1777 "$DISPLAY_LOCKS" 2>/dev/null; number=$((RANDOM % 800 + 100)); }
    for attempt in $(seq 40); do
        : >"$reported"
        if [ -n "$number" ]; then
            number=$(((number - 99) % 900 + 100))
            [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
            (
                exec 9>"$DISPLAY_LOCKS/$number" && flock -n 9 || exit 75
                exec setsid $XVFB_ENTRY Xvfb ":$number" -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset
            ) 3>"$reported" >/dev/null 2>&1 </dev/null &
        else
            setsid Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$reported" >/dev/null 2>&1 </dev/null &
        fi
        XVFB_PID=$!
        # The number arrives with its line end once the server accepts connections.
        for i in $(seq 200); do
            IFS= read -r n <"$reported" && [ -n "$n" ] && break
            n=
            kill -0 "$XVFB_PID" 2>/dev/null || break
            sleep 0.05
        done
        [ -n "$n" ] && break
        stopXvfb
        [ -n "$number" ] || [ "$attempt" -lt 3 ] || break
    done
    rm -f "$reported"
    [ -n "$n" ] || { say "Xvfb did not start"; return 1; }
    export DISPLAY=:$n
}

stopXvfb() { [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null; XVFB_PID=; }

# A Windows user of a Turkish shop: a name with the letters that a locale and the file system fold
# differently, under Turkish regional settings. Wine 8 names the user (and the profile folder, made once
# with the prefix) after USER, and takes the locale from LC_ALL; the locale is compiled into the build
# folder (LOCPATH), so nothing of the machine's own settings changes.
TURKISH_USER="Şükrü İlkın"
turkishEnvironment() {
    printf '%s\n' "LOCPATH=$BUILD_DIR/locale" "LC_ALL=tr_TR.UTF-8" "USER=$TURKISH_USER"
}

# Compiles the Turkish locale into BUILD_DIR/locale once (from the locales package's sources).
makeTurkishLocale() {
    local locale=$BUILD_DIR/locale/tr_TR.UTF-8
    [ -f "$locale/LC_CTYPE" ] && return 0
    mkdir -p "$BUILD_DIR/locale" && localedef -i tr_TR -f UTF-8 "$locale" >/dev/null 2>&1
    [ -f "$locale/LC_CTYPE" ]
}

# Exports the NAME=VALUE lines of the prefix's .environment, which every Wine process of a prefix made
# for another user or locale needs. The shell itself has no such locale and would say so.
exportPrefixEnvironment() {
    local line
    [ -f "$1/.environment" ] || return 0
    while IFS= read -r line; do export "$line"; done <"$1/.environment" 2>/dev/null
}

# Makes the template prefix once: Windows 10, no crash dialog, every program inside one virtual
# desktop (so there is a real notification area). NAME=VALUE arguments are the environment that its Wine
# processes run with, kept in its .environment for every later start. Every Wine process of the scripts
# runs with Wine's menu builder off (after a semicolon: a comma would leave it on), so that the shortcuts
# a setup program makes leave no desktop entries in the Linux user's home.
makeTemplatePrefix() {
    local template=$1 try
    shift
    [ -f "$template/.ready" ] && { unlinkUserFolders "$template"; return; }
    # wineboot can end without a word and leave system32 empty: such a prefix runs nothing, so the
    # template counts as made only with its kernel32.dll, and is made once more otherwise.
    for try in 1 2; do
        makeTemplateOnce "$template" "$@" && [ -f "$template/drive_c/windows/system32/kernel32.dll" ] &&
            touch "$template/.ready" && return 0
    done
    return 1
}

makeTemplateOnce() {
    local template=$1
    shift
    rm -rf "$template"
    mkdir -p "$template" || return 1
    [ $# -eq 0 ] || printf '%s\n' "$@" >"$template/.environment" || return 1
    (
        exportPrefixEnvironment "$template"
        export WINEPREFIX=$template WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
        wine wineboot -i </dev/null >/dev/null 2>&1
        wine winecfg -v win10 </dev/null >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f </dev/null >/dev/null 2>&1
        wineserver -w
    ) && unlinkUserFolders "$template"
}

# A new prefix links the user's Desktop, Documents, Downloads, Music, Pictures and Videos to the Linux
# home folder, where an uninstaller or a test that removes folders would remove Linux files: each link
# becomes a real, empty folder of the prefix.
unlinkUserFolders() {
    local folder
    for folder in "$1"/drive_c/users/*/{Desktop,Documents,Downloads,Music,Pictures,Videos}; do
        [ -L "$folder" ] || continue
        rm -f "$folder" && mkdir -p "$folder" || return 1
    done
}

# Copies the template into a working prefix when it is missing. The files of its system32 (630 MB of
# Wine's own libraries and programs, which nothing of the scripts or the tests writes) are hard links to
# the template's rather than copies: a run's many prefixes then cost little more disk than one, and are
# made in a moment. Its folders are the prefix's own, so a file made in one is in that prefix alone.
makePrefix() {
    local template=$1 prefix=$2 system=drive_c/windows/system32
    if [ ! -f "$prefix/.ready" ]; then
        rm -rf "$prefix"
        mkdir -p "$prefix" &&
            tar -C "$template" --exclude="./$system" --exclude=./.ready -cf - . | tar -C "$prefix" -xf - &&
            cp -al "$template/$system" "$prefix/$system" && touch "$prefix/.ready" || return 1
    fi
    unlinkUserFolders "$prefix"
    # A folder reached through a link, as a profile moved behind a junction is: the engine's tests
    # install through C:\zevik-link, which is C:\zevik-volume.
    mkdir -p "$prefix/drive_c/zevik-volume" && ln -sfn zevik-volume "$prefix/drive_c/zevik-link"
}

# Makes the prefixes of a run in DIR: the template, COUNT copies of it (p0 ... p<COUNT-1>), and beside
# them tr0, a prefix of a Turkish user under a Turkish locale for the setup tests that run there too
# (tests/setup.cmake; ctest gives it to them by their ZEVIK_PREFIX_SET, one test at a time), made from a
# first start of its own since Wine names the user's profile folder once. 1 when any of them failed.
makePrefixes() {
    local dir=$1 count=$2 pids=() pid failed=0 i turkish
    if makeTurkishLocale; then
        mapfile -t turkish < <(turkishEnvironment)
        makeTemplatePrefix "$dir/tr0" "${turkish[@]}" & pids+=($!)
    else
        say "The Turkish locale could not be compiled"
        failed=1
    fi
    if makeTemplatePrefix "$dir/template"; then
        for i in $(seq 0 $((count - 1))); do makePrefix "$dir/template" "$dir/p$i" & pids+=($!); done
    else
        say "The template prefix could not be made"
        failed=1
    fi
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    [ "$failed" = 0 ] || say "Wine prefix failed"
    return "$failed"
}

# Gives the prefix a network of its own where the machine allows it (root): a namespace with only lo up,
# held by a sleeping process named in the prefix's .network, in which startPrefix starts its Wine and
# scripts/wine-run its programs. Wine's listener table is the whole machine's otherwise, and another
# program's listener could make a release that listens nowhere look as if it listened. Wine makes a
# program's sockets in its wineserver, so the server's network is the one that counts. 1 when none.
makeNetwork() {
    local prefix=$1
    rm -f "$prefix/.network"
    unshare -n true 2>/dev/null || return 1
    setsid unshare -n -- bash -c 'ip link set lo up && exec sleep infinity' </dev/null >/dev/null 2>&1 &
    local holder=$! i
    for i in $(seq 100); do # up once lo is
        [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] &&
            nsenter "--net=/proc/$holder/ns/net" -- ip -o link show lo 2>/dev/null | grep -q 'UP' && break
        sleep 0.05
    done
    printf '%s\n' "$holder" >"$prefix/.network"
}

stopNetwork() {
    local holder
    holder=$(cat "$1/.network" 2>/dev/null) && kill "$holder" 2>/dev/null
    rm -f "$1/.network"
}

# The command that enters the prefix's network, when it has one.
networkEntry() {
    local holder
    holder=$(cat "$1/.network" 2>/dev/null) && kill -0 "$holder" 2>/dev/null && printf 'nsenter --net=/proc/%s/ns/net --' "$holder"
}

# Starts a persistent wineserver for the prefix, away from any test runner's pipes, and warms it up; in
# the prefix's network when it has one.
startPrefix() {
    local prefix=$1 entry
    stopPrefix "$prefix" # a server left over from an interrupted run would refuse a persistent one
    entry=$(networkEntry "$prefix")
    (
        exportPrefixEnvironment "$prefix"
        export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
        setsid $entry wineserver -p 600 </dev/null >/dev/null 2>&1 &
        setsid $entry wine cmd /c exit </dev/null >/dev/null 2>&1
    )
}

# Ends the prefix's wineserver and everything in it, and waits until it is gone.
stopPrefix() {
    local prefix=$1
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1 || true
}
