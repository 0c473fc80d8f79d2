# SPDX-License-Identifier: GPL-2.0-or-later
# Shell functions that find the options each real program accepts by running
# it, for the checks of the manual pages and the completions. Source it; each
# function prints one option a line. They need a scratch folder in $work.

# volinit: an unknown letter or digit shows the usage (16) without a word
# after it, with a numeric one, and after -3 with a block size; every option
# the program knows leads elsewhere in one of the three (-B goes with -3 only).
volinit_options() {
    local volinit=$1 letter a b c
    for letter in {a..z} {A..Z} {0..9}; do
        "$volinit" "-$letter" "$work/none" 20 >/dev/null 2>&1
        a=$?
        "$volinit" "-$letter" 14 "$work/none" 20 >/dev/null 2>&1
        b=$?
        "$volinit" -3 "-$letter" 1024 "$work/none" 20 >/dev/null 2>&1
        c=$?
        if [ $a -ne 16 ] || [ $b -ne 16 ] || [ $c -ne 16 ]; then printf '%s\n' "-$letter"; fi
    done
}

# lineconf: getopt names an unknown letter in its complaint.
lineconf_options() {
    local lineconf=$1 letter complaint
    for letter in {a..z} {A..Z}; do
        complaint=$(LC_ALL=C timeout 10 "$lineconf" "-$letter" "$work/none" 2>&1 >/dev/null)
        [[ $complaint == *"invalid option"* ]] || printf '%s\n' "-$letter"
    done
}

# discbrand: its options are prefixes; its usage text names their long forms.
discbrand_options() {
    local discbrand=$1
    (exec -a discbrand "$discbrand") 2>&1 >/dev/null | sed 's/^Usage: discbrand//' |
        grep -o -- '-[a-z][a-z+-]*' | sort -u
}

# lineconf-save and lineconf-restore: getopt names an unknown letter. Each is
# given a file of the scratch folder that does not exist and a port that does
# not either, so no letter can change a file or a port.
persist_options() {
    local helper=$1 letter complaint
    for letter in {a..z} {A..Z}; do
        complaint=$(LC_ALL=C timeout 10 "$helper" -f "$work/none.conf" "-$letter" "$work/none" 2>&1 >/dev/null)
        [[ $complaint == *"invalid option"* ]] || printf '%s\n' "-$letter"
    done
}
