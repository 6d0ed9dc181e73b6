#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh WINE PROGRAM.exe [ARGS...]
# The Wine prefix is $WINEPREFIX (default: wineprefix/ in the current folder). It is
# created on first use, once, even when several runs start together. No display is
# needed (a program's windows appear only where DISPLAY names one), and Wine's own
# messages stay quiet unless WINEDEBUG says otherwise.
set -euo pipefail
wine=$1
shift
export WINEPREFIX=${WINEPREFIX:-$PWD/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts: nothing here needs .NET or an HTML engine.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # No window while the prefix is made, whatever display this session has.
      env -u DISPLAY -u WAYLAND_DISPLAY "$wine" wineboot --init >/dev/null 2>&1 || true
      server="$(dirname "$wine")/wineserver"
      [ -x "$server" ] || server=wineserver
      "$server" -w 2>/dev/null || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
