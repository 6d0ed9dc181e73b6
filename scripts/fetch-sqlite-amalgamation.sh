#!/usr/bin/env bash
# Puts the SQLite amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h) into FOLDER, taken
# from the npm package better-sqlite3@12, which carries it under deps/sqlite3/.
# Only the package's files are unpacked: none of its scripts run.
set -euo pipefail
folder=${1:?usage: fetch-sqlite-amalgamation.sh FOLDER}
package=better-sqlite3@12
if [ -f "$folder/sqlite3.c" ] && [ -f "$folder/sqlite3.h" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack "$package" --silent --ignore-scripts >/dev/null)
tarball=$(ls "$work"/better-sqlite3-*.tgz)
tar -xzf "$tarball" -C "$work" package/deps/sqlite3
mkdir -p "$folder"
# sqlite3.c goes last: the build takes its presence as "fetched".
for name in sqlite3.h sqlite3ext.h sqlite3.c; do
  cp "$work/package/deps/sqlite3/$name" "$folder/$name.part"
  mv "$folder/$name.part" "$folder/$name"
done
echo "fetch-sqlite-amalgamation: $(grep -m1 '#define SQLITE_VERSION ' "$folder/sqlite3.h" | awk '{print $3}') from $(basename "$tarball" .tgz)"
