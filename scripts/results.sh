# Sourced by bench.sh and faults.sh: replaces one section of bench/RESULTS.md, between its
# markers, with the text on standard input headed by the date and the machine.
write_section() {
    local name=$1 title=$2 file="$ROOT/bench/RESULTS.md" body
    body=$(cat)
    [ -f "$file" ] || printf '# Benchmark and fault campaign results\n' >"$file"
    local cpu
    cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
    local section
    section=$(printf '<!-- %s -->\n## %s\n\n%s, %s, %s cores, %s of memory, Linux %s.\n\n%s\n<!-- /%s -->' \
        "$name" "$title" "$(date -u '+%Y-%m-%d %H:%M UTC')" "${cpu:-unknown processor}" "$(nproc)" \
        "$(free -h | awk '/Mem:/ {print $2}')" "$(uname -r)" "$body" "$name")
    SECTION="$section" python3 - "$file" "$name" <<'PY' 2>/dev/null || {
import os, re, sys
path, name = sys.argv[1], sys.argv[2]
text = open(path).read()
section = os.environ["SECTION"]
pattern = re.compile(r"<!-- %s -->.*?<!-- /%s -->" % (name, name), re.S)
text = pattern.sub(lambda m: section, text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + section + "\n"
open(path, "w").write(text)
PY
        # Without python3: append.
        printf '\n%s\n' "$section" >>"$file"
    }
    echo "Written to $file"
}
