#!/usr/bin/env bash
# Writes the file managers' "Convert with Pixmuter" entries, one per target format, from
# the program itself: the formats from `pixmuter-cli --list-formats`, the picture types
# from the MimeType line of the desktop entry. Run by the build (resources/install.cmake).
#   make-file-manager-actions.sh PIXMUTER_CLI DESKTOP_ENTRY OUT_DIR
# OUT_DIR receives
#   kio/org.example.pixmuter.convert.desktop    Dolphin's service menu: a submenu
#   nemo/org.example.pixmuter.convert-<format>.nemo_action   Nemo's actions, which 5.6 cannot
#                                                             group in a submenu
# Each entry runs `pixmuter --to FORMAT` with the selected files: the window opens with
# that format chosen and the files dropped on it, and its grid shows how each went.
set -euo pipefail
cli="$1"
desktop_entry="$2"
out="$3"
app_id=org.example.pixmuter

formats=()
while read -r text _; do
    [ -n "$text" ] && formats+=("$text")
done < <("$cli" --list-formats)
[ "${#formats[@]}" -gt 0 ] || { echo "make-file-manager-actions: $cli listed no formats" >&2; exit 1; }
mime="$(sed -n 's/^MimeType=//p' "$desktop_entry")"
[ -n "$mime" ] || { echo "make-file-manager-actions: no MimeType line in $desktop_entry" >&2; exit 1; }
# The submenu's name, in the languages the desktop entry speaks.
title="Convert with Pixmuter"
declare -A titles=([de]="Mit Pixmuter umwandeln" [es]="Convertir con Pixmuter" [fr]="Convertir avec Pixmuter")

rm -rf "$out/kio" "$out/nemo"
mkdir -p "$out/kio" "$out/nemo"

menu="$out/kio/$app_id.convert.desktop"
{
    echo "[Desktop Entry]"
    echo "Type=Service"
    echo "X-KDE-ServiceTypes=KonqPopupMenu/Plugin"
    echo "MimeType=$mime"
    echo "Actions=$(printf '%s;' "${formats[@]}")"
    echo "X-KDE-Submenu=$title"
    for lang in de es fr; do echo "X-KDE-Submenu[$lang]=${titles[$lang]}"; done
    echo "Icon=$app_id"
    echo "TryExec=pixmuter"
    for f in "${formats[@]}"; do
        echo
        echo "[Desktop Action $f]"
        echo "Name=$f"
        echo "Icon=$app_id"
        echo "Exec=pixmuter --to $f %F"
    done
} >"$menu"

for f in "${formats[@]}"; do
    lower="$(printf '%s' "$f" | tr '[:upper:]' '[:lower:]')"
    {
        echo "[Nemo Action]"
        echo "Name=$title: $f"
        for lang in de es fr; do echo "Name[$lang]=${titles[$lang]}: $f"; done
        echo "Comment=Open the selected pictures in Pixmuter and convert them to $f"
        echo "Exec=pixmuter --to $f %F"
        echo "Icon-Name=$app_id"
        echo "Selection=notnone"
        echo "Mimetypes=$mime"
        echo "Dependencies=pixmuter;"
    } >"$out/nemo/$app_id.convert-$lower.nemo_action"
done
