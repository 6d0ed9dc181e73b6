#!/bin/sh
# Starts Quarlo Pod installed for every user (the Debian package). The app keeps its
# data beside its executable and the shared app folder is not the user's to write,
# so each user runs a copy of the executable from a folder of their own, beside
# links to the shared interface and webview library; the user's data stays there.
set -eu

shared_dir=$(dirname "$(readlink -f "$0")")/../lib/quarlo-pod
shared_dir=$(cd "$shared_dir" && pwd -P)
user_dir=${XDG_DATA_HOME:-${HOME:?HOME is not set}/.local/share}/quarlo-pod

# The listening history is private: the folder is the user's alone.
mkdir -p "$user_dir"
chmod 700 "$user_dir"

# A new or upgraded executable: copy beside the old one and rename over it, so a
# copy still running keeps its file.
if ! cmp -s "$shared_dir/quarlo-pod" "$user_dir/quarlo-pod"; then
  cp "$shared_dir/quarlo-pod" "$user_dir/.quarlo-pod.new"
  chmod 755 "$user_dir/.quarlo-pod.new"
  mv -f "$user_dir/.quarlo-pod.new" "$user_dir/quarlo-pod"
fi

for entry in ui libquarlo_webview.so; do
  if [ -e "$shared_dir/$entry" ]; then
    ln -sfn "$shared_dir/$entry" "$user_dir/$entry"
  elif [ -L "$user_dir/$entry" ]; then
    rm -f "$user_dir/$entry"
  fi
done

exec "$user_dir/quarlo-pod" "$@"
