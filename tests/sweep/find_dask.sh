# Sourced: sets PY to the Python that Debian's python3-distributed is installed for (the first of
# Debian's interpreters that imports it; the python3 first on the path may be another) and DASK
# to the dask command beside it, or exits with 77 (the test is skipped) when there is none.
PY=
for candidate in /usr/bin/python3 /usr/bin/python3.*; do
  case "$candidate" in *-config|*m) continue ;; esac
  if [ -x "$candidate" ] && "$candidate" -c "import distributed" 2>/dev/null; then
    PY=$candidate
    break
  fi
done
if [ -z "$PY" ]; then
  echo "no Debian Python with Dask distributed (apt-get install python3-distributed): skipped"
  exit 77
fi
DASK="$(dirname "$PY")/dask"
if [ ! -x "$DASK" ]; then
  echo "no dask command beside $PY: skipped"
  exit 77
fi
