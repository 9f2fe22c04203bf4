#!/bin/sh
# A plyra that misbehaves for the points whose scenario names it (the skin's name): "crash-here"
# ends by SIGSEGV, "hang-here" never ends, "exit-here" exits with 5 and a message; every other
# point runs the real plyra ($PLYRA_REAL). Each call is logged to $FAKE_LOG when it is set.
scenario=$(cat)
[ -n "$FAKE_LOG" ] && echo run >> "$FAKE_LOG"
case "$scenario" in
  *crash-here*) kill -SEGV $$ ;;
  *hang-here*) exec sleep 600 ;;
  *exit-here*) echo "plyra: something went wrong" >&2; exit 5 ;;
esac
printf '%s' "$scenario" | exec "$PLYRA_REAL" "$@"
