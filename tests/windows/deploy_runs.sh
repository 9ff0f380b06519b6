#!/bin/sh
# The runnable folder, checked by running it: lays it out in a temporary folder, starts the
# program under Wine and requires that it loads every DLL and plugin there and fails to load
# none, and that the stand-in core in core\ runs from its own folder.
#   deploy_runs.sh BUILD_DIR
set -eu
build=$1
folder=$(mktemp -d /tmp/orvel-deploy.XXXXXX)
trap 'rm -rf "$folder"' EXIT
cmake --install "$build" --prefix "$folder" >/dev/null

out=$(wine "$folder/core/sing-box.exe" version 2>/dev/null </dev/null | tr -d '\r')
case "$out" in
  "sing-box version "*) ;;
  *) echo "core\\sing-box.exe does not run from its folder: $out" >&2; exit 1 ;;
esac

log="$folder.log"
# Runs until it is stopped: the window hides to the tray, it never ends by itself.
WINEDEBUG=+loaddll timeout 10 wine "$folder/OrvelVPN.exe" </dev/null >"$log" 2>&1 || true
# The loader's lines name files as L"Z:\\tmp\\...": compared with forward slashes.
loaded=$(sed -n 's#.*Loaded L"Z:\([^"]*\)".*#\1#p' "$log" | sed 's#\\\\#/#g')
status=0
if grep -q 'err:module:import_dll' "$log"; then
  grep 'err:module:import_dll' "$log" >&2
  status=1
fi
for file in $(cd "$folder" && find . -maxdepth 2 -iname '*.dll' ! -path './core/*' | sed 's#^\./##'); do
  if ! printf '%s\n' "$loaded" | grep -qixF "$folder/$file"; then
    echo "$file is in the folder but OrvelVPN.exe did not load it" >&2
    status=1
  fi
done
rm -f "$log"
exit $status
