# The Dask runner of plyra sweep: reads the points from its standard input, one JSON line each
# ({"point": N, "scenario": "..."}), runs each as a task on the cluster whose scheduler is given,
# and writes one JSON line per point as its task ends, in the terms the local runner uses:
#   {"point": N, "exit": STATUS or null, "signal": NUMBER or null, "hung": BOOL,
#    "output": "...", "errors": "..."}
# ("output" is the first MiB of plyra's standard output, "errors" the last 4 KiB of its standard
# error, each byte as the code point of the same number). A task that fails for a reason outside
# plyra (a worker lost, a connection broken) is retried once; when its second try fails too, the
# line says {"point": N, "lost": "why"}. The task on the worker runs `plyra run - --outcome` with
# the point's scenario on its standard input: the workers need plyra on their path (or the path
# given by --plyra). plyra sweep starts this runner (plyra sweep --dask ADDRESS); it is compiled
# into plyra.
import argparse
import json
import subprocess
import sys
import uuid

MAX_OUTPUT = 1 << 20
MAX_ERRORS = 4096


def run_point(plyra, scenario, timeout):
    """Runs one point on a worker; its end is its result, never an exception of the task."""
    process = subprocess.Popen([plyra, "run", "-", "--outcome"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    hung = False
    try:
        output, errors = process.communicate(scenario.encode("utf-8"), timeout=timeout)
    except subprocess.TimeoutExpired:
        hung = True
        import os
        import signal
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        output, errors = process.communicate()
    status = process.returncode
    return {
        "exit": None if hung or status < 0 else status,
        "signal": -status if not hung and status < 0 else None,
        "hung": hung,
        "output": output[:MAX_OUTPUT].decode("latin-1"),
        "errors": errors[-MAX_ERRORS:].decode("latin-1"),
    }


def main():
    parser = argparse.ArgumentParser(description="plyra sweep's runner on a Dask cluster")
    parser.add_argument("--scheduler", required=True, help="the scheduler's address, e.g. tcp://10.0.0.5:8786")
    parser.add_argument("--plyra", default="plyra", help="plyra on the workers (default: plyra on their path)")
    parser.add_argument("--timeout", type=float, default=600, help="seconds after which a point has hung")
    parser.add_argument("--window", type=int, default=0,
                        help="tasks on the cluster at once (default: twice its worker threads, at least 4)")
    arguments = parser.parse_args()
    try:
        from distributed import Client, as_completed
    except ImportError as error:
        sys.exit("this Python (%s) has no Dask distributed: %s" % (sys.executable, error))
    try:
        client = Client(arguments.scheduler, timeout=30)
    except Exception as error:  # noqa: BLE001: any failure to connect ends the runner with its reason
        sys.exit("cannot reach the Dask scheduler at %s: %s" % (arguments.scheduler, error))
    window = arguments.window
    if window <= 0:
        window = max(4, 2 * sum(client.nthreads().values()))
    completed = as_completed()
    points = {}
    ended = False
    while True:
        while not ended and len(points) < window:
            line = sys.stdin.readline()
            if not line:
                ended = True
                break
            task = json.loads(line)
            future = client.submit(run_point, arguments.plyra, task["scenario"], arguments.timeout,
                                   pure=False, retries=1, key="plyra-point-%d-%s" % (task["point"], uuid.uuid4().hex))
            points[future.key] = task["point"]
            completed.add(future)
        if not points:
            break
        future = next(completed)
        point = points.pop(future.key)
        if future.status == "finished":
            result = future.result()
            result = {"point": point, **result}
        else:
            try:
                why = repr(future.exception())
            except Exception as error:  # noqa: BLE001: the reason itself could not be had
                why = repr(error)
            result = {"point": point, "lost": why}
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()
        future.release()
    client.close()


if __name__ == "__main__":
    main()
