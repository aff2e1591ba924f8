#!/bin/sh
# The systemd unit of sarn-mdpd passes `systemd-analyze verify` (with its
# ExecStart pointed at the built binary), and the example options file
# starts the hub as the unit would start it.  Skipped (exit 77) where
# systemd-analyze is missing.
#
#   mdpd_unit_test.sh UNIT_TEMPLATE DEFAULTS_FILE SARN_MDPD
set -u
unit_in=$1 defaults=$2 mdpd=$3
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The options file: plain assignments a shell and systemd read alike.
( . "$defaults" && [ -n "${SARN_MDPD_OPTS:-}" ] ) || fail "$defaults sets no SARN_MDPD_OPTS"
# Started with them (on a port the kernel picks), the hub listens and stops
# cleanly on SIGTERM.
opts=$( . "$defaults" && echo "$SARN_MDPD_OPTS" | sed 's/127\.0\.0\.1:31095/127.0.0.1:0/')
# shellcheck disable=SC2086  # split into arguments as systemd does with $SARN_MDPD_OPTS
"$mdpd" $opts >"$tmp/out" 2>"$tmp/err" &
pid=$!
i=0
until grep -q '^listening on 127\.0\.0\.1:' "$tmp/out"; do
  i=$((i + 1))
  [ $i -le 100 ] || fail "the hub did not listen with the example options: $(cat "$tmp/err")"
  kill -0 "$pid" 2>/dev/null || fail "the hub exited with the example options: $(cat "$tmp/err")"
  sleep 0.1
done
kill -TERM "$pid"
i=0
while kill -0 "$pid" 2>/dev/null; do
  i=$((i + 1))
  [ $i -le 100 ] || fail "the hub did not stop on SIGTERM"
  sleep 0.1
done
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "the hub exited $rc on SIGTERM"

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "options file checked; unit check skipped: systemd-analyze is not installed"
  exit 77
fi
unit=$tmp/sarn-mdpd.service
sed "s|@SARN_MDPD_EXEC@|$mdpd|" "$unit_in" >"$unit"
grep -q '@' "$unit" && fail "the unit keeps a placeholder"
for key in DynamicUser=yes Restart=on-failure EnvironmentFile=-/etc/default/sarn-mdpd; do
  grep -qx "$key" "$unit" || fail "the unit lacks $key"
done
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[ "${limit:-0}" -ge 65536 ] || fail "LimitNOFILE is not raised (${limit:-unset})"
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" >"$tmp/verify" 2>&1
rc=$?
cat "$tmp/verify"
[ "$rc" -eq 0 ] || fail "systemd-analyze verify exited $rc"
# Lines about other units of the machine are not this test's business.
if grep -q 'sarn-mdpd' "$tmp/verify"; then fail "systemd-analyze verify complains about the unit"; fi
echo "unit and options file checked"
