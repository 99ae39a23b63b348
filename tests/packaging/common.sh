# What the install and package checks share. Sourced, not run.

# The web page's folder, as the install tree and the package hold it.
web_page_files="bliptune-core.mjs bliptune-core.wasm bliptune.mjs index.html page.js
speaker-worklet.js style.css"

fail() {
    echo "FAILED: $*" >&2
    failures=$((${failures:-0} + 1))
}

# Runs the player NAME on FILE at full speed without a sound device, none of the caller's
# BLIPTUNE_* settings let through, and checks its report line and its exit status 0.
check_plays() {
    local player=$1 file=$2 out status=0
    local size rate expected
    size=$(stat -c %s "$file")
    rate=$(od -An -tu4 -j24 -N4 "$file" | tr -d ' ')
    expected="Playing $file ($size bytes, $rate hz)"
    out=$(env $(env | sed -n 's/^\(BLIPTUNE_[^=]*\)=.*/-u \1/p') \
        BLIPTUNE_SPEED=max BLIPTUNE_AUDIO=none timeout 120 "$player" "$file" </dev/null) ||
        status=$?
    [ "$status" -eq 0 ] || fail "$player $file: exit status $status"
    [ "$(printf '%s\n' "$out" | head -n 1)" = "$expected" ] ||
        fail "$player $file: first line \"$(printf '%s\n' "$out" | head -n 1)\", not \"$expected\""
}

# The date a build of SOURCE gives what it makes, in seconds since 1970: SOURCE_DATE_EPOCH where
# the environment sets it, else the last commit's; nothing where neither is known.
source_epoch() {
    if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
        echo "$SOURCE_DATE_EPOCH"
    else
        git -C "$1" log -1 --format=%ct 2>/dev/null || true
    fi
}

# EPOCH in date(1)'s FORMAT, in UTC and in English.
utc() { LC_ALL=C date -u -d "@$1" "+$2"; }

# Fails for each line of the manual page PAGE wider than 80 columns on a terminal of 80.
check_page_width() {
    local wide
    wide=$(MANWIDTH=80 man -E ascii -l "$1" 2>/dev/null |
        awk 'length($0) > 80 { printf "  %d columns: %s\n", length($0), $0 }')
    [ -z "$wide" ] || fail "$1 has lines wider than 80 columns:"$'\n'"$wide"
}

finish() {
    if [ "${failures:-0}" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}

# The messages of the player in SOURCE (PROGRAM/bliptune.cpp), one a line, as extended regular
# expressions in which each conversion (%s, %lu) stands for one word: a document that lists
# the messages is held to the code's own list.
player_messages() {
    grep -oE '"(Usage|Error|Playing)[^"]*"' "$1" |
        sed -e 's/^"//' -e 's/"$//' -e 's/\\n$//' -e 's/ $//' \
            -e 's/[][().*+?^$|{}\\]/\\&/g' -e 's/%l\{0,1\}[su]/[^ ]+/g'
}

# The fixed pieces of the emulated PC's messages in SOURCE_DIR/hardware/emulated, one a line:
# each literal that begins with "bliptune: ", without that, cut at its conversions.
emulated_message_pieces() {
    grep -rhoE '"bliptune: [^"]*"' "$1/hardware/emulated" |
        sed -e 's/^"bliptune: //' -e 's/"$//' -e 's/\\n$//' -e 's/%[-0-9.]*l*[a-z]/\n/g' |
        sed -e 's/^ *//' -e 's/ *$//' | awk 'length($0) >= 4' | sort -u
}
