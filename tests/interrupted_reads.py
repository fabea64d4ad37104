"""Runs prepare_data again and again in this process, each read interrupted
after a delay: by a signal whose handler raises (SIGALRM raising
TimeoutError, SIGINT raising KeyboardInterrupt), by killing the reading
connection on the server, or by one allocation failing while the rows are
read (MemoryError). Prints one JSON line per read, classified:

    complete   the read returned every table, as an uninterrupted read
               returns them, and wrote the cache file;
    raised     it raised an exception that carries the interrupt (the
               handler's exception is in its chain, or SQLAlchemy's
               PendingRollbackError for the connection it left unusable;
               for a kill, an error of SQLAlchemy's) and wrote no cache
               file;
    outside    the handler raised before or after prepare_data (nothing of
               the read to judge);
    after      the handler raised once the cache file was in place;
    unraisable the handler raised in a finalizer or a weakref callback,
               where the interpreter reports the exception and drops it;
    interpreter the handler raised where CPython itself drops the exception
               (as convert_date starts under convert_datetime's except
               block);
    released   the handler raised while SQLAlchemy's pool reset the
               connection given back, which logs and swallows an Exception;
    lost       it returned although the handler raised inside it;
    short      it returned other frames than the uninterrupted read;
    cached     it raised and yet wrote the cache file;
    unrelated  it raised an exception that does not carry the interrupt.

    python interrupted_reads.py SPEC_JSON

SPEC: module ("compiled" or "plain"), url (the engine's, charset included),
user, password, host, database, how ("alarm", "interrupt", "kill" or
"memory"), fractions (each try's delay as a fraction of an uninterrupted
read's time; for "memory", the number of the allocation that fails, counted
from the start of the reading of the rows), and for "kill" the server's
socket.
"""
import json
import os
import pickle
import signal
import sys
import tempfile
import threading
import time

import sqlalchemy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))


def chain(error, seen=None):
    seen = seen if seen is not None else []
    if error is None or any(error is s for s in seen) or len(seen) > 16:
        return seen
    seen.append(error)
    chain(error.__cause__, seen)
    chain(error.__context__, seen)
    return seen


def call(scope):
    return scope.prepare_data()


def raised_inside(error):
    """Whether `error` came out of the read rather than from the handler
    running in call() itself, before or after prepare_data."""
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name not in ("call", "attempt"):
            return True
        tb = tb.tb_next
    return False


def entries(error):
    """Where `error` went through: the file and function of each entry of
    its traceback, innermost last."""
    tb, where = error.__traceback__ if error is not None else None, []
    while tb is not None:
        where.append(f"{os.path.basename(tb.tb_frame.f_code.co_filename)}:{tb.tb_frame.f_code.co_name}")
        tb = tb.tb_next
    return where


def main():
    spec = json.loads(sys.argv[1])
    if spec["module"] == "compiled":
        import orveksdk.tablescope as module
    else:
        import baseline as module
    how = spec["how"]
    state = {"armed": False, "raised": []}

    def handler(signum, frame):
        if not state["armed"]:
            return
        exc = TimeoutError("alarm") if signum == signal.SIGALRM else KeyboardInterrupt()
        state["raised"].append(exc)
        state["raised_at"] = []
        while frame is not None:
            state["raised_at"].append(f"{os.path.basename(frame.f_code.co_filename)}:{frame.f_code.co_name}")
            frame = frame.f_back
        # Raised once the cache file was in place: the read had ended.
        state["after_cache"] = os.path.exists(state["cache"])
        raise exc

    def unraisable(info):
        state.setdefault("unraisable", []).append(info.exc_value)
        sys.__unraisablehook__(info)
    sys.unraisablehook = unraisable

    signal.signal(signal.SIGALRM, handler)
    signal.signal(signal.SIGINT, handler)
    main_thread = threading.main_thread().ident

    def kill_readers():
        import pymysql
        conn = pymysql.connect(unix_socket=spec["socket"], user="root")
        try:
            with conn.cursor() as cur:
                cur.execute(f"KILL CONNECTION USER '{spec['user']}'")
        finally:
            conn.close()

    def memory_failing(at):
        """A profile function that has allocation number `at` fail while the
        compiled stand-in for the result's _read_rowdata_packet reads the
        rows (the Python it calls included)."""
        import _testcapi

        def profile(frame, event, arg):
            if event == "c_call" and arg.__name__ == "_read_rowdata_packet":
                _testcapi.set_nomemory(at, at + 1)
            elif event in ("c_return", "c_exception") and arg.__name__ == "_read_rowdata_packet":
                _testcapi.remove_mem_hooks()
        return profile

    def attempt(delay):
        folder = tempfile.mkdtemp(prefix="orveksdk-interrupted-")
        scope = module.MySQLDatabaseTableScope(spec["user"], spec["password"], spec["host"], spec["database"],
                                               folder)
        scope.engine = sqlalchemy.create_engine(spec["url"])
        state["raised"] = []
        state["cache"] = os.path.join(folder, "db_cache.pkl")
        state["after_cache"] = False
        timer = None
        if delay is not None:
            if how == "alarm":
                state["armed"] = True
                signal.setitimer(signal.ITIMER_REAL, delay)
            elif how == "interrupt":
                state["armed"] = True
                timer = threading.Timer(delay, signal.pthread_kill, (main_thread, signal.SIGINT))
            elif how == "memory":
                sys.setprofile(memory_failing(delay))
            else:
                timer = threading.Timer(delay, kill_readers)
            if timer:
                timer.start()
        started = time.perf_counter()
        state["unraisable"] = []
        try:
            frames, error = call(scope), None
        except BaseException as e:  # noqa: BLE001 - classified below
            frames, error = None, e
        if how == "memory":
            import _testcapi
            sys.setprofile(None)
            _testcapi.remove_mem_hooks()
        state["armed"] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        if timer:
            timer.join()
        seconds = time.perf_counter() - started
        scope.engine.dispose()
        cached = os.path.exists(os.path.join(folder, "db_cache.pkl"))
        return frames, error, cached, seconds

    _, _, _, seconds = attempt(None)  # warm: the first read imports and pins
    frames, error, cached, seconds = attempt(None)
    if error is not None:
        raise error
    reference = pickle.dumps(frames)
    print(json.dumps({"reference_seconds": seconds, "rows": sum(len(f) for f in frames)}), flush=True)
    for fraction in spec["fractions"]:
        frames, error, cached, _ = attempt(fraction if how == "memory" else fraction * seconds)
        raised = state["raised"]
        types = [f"{type(e).__module__}.{type(e).__qualname__}" for e in chain(error)]
        if error is None:
            if raised and any(e is raised[-1] for e in state["unraisable"]):
                # The interpreter reports and drops an exception raised in
                # a finalizer or a weakref callback (the statements'
                # SQLAlchemy registers such callbacks).
                outcome = "unraisable"
            elif raised and any(w.endswith(":_finalize_fairy") for w in state["raised_at"]):
                # SQLAlchemy's pool logs and swallows an Exception raised
                # while it resets a connection given back.
                outcome = "released"
            elif raised and state["raised_at"][:2] == ["converters.py:convert_date", "converters.py:convert_datetime"]:
                # CPython drops a handler's exception raised as convert_date
                # starts inside convert_datetime's `except ValueError:`
                # block, in the statements' own loop as anywhere
                # (test_interrupts.py shows it without the package).
                outcome = "interpreter"
            elif raised:
                outcome = "lost"
                types = state["raised_at"]
            elif pickle.dumps(frames) != reference:
                outcome = "short"
            else:
                outcome = "complete" if cached else "uncached"
        elif raised and error is raised[-1] and not raised_inside(error):
            outcome = "outside"
        elif cached:
            outcome = "after" if state["after_cache"] else "cached"
        elif how == "kill":
            outcome = "raised" if isinstance(error, sqlalchemy.exc.SQLAlchemyError) else "unrelated"
        elif how == "memory":
            # (When the failing allocation is the frame of the profile
            # function that arms the failures, the interpreter itself raises
            # this SystemError in its place, with nothing of the package's
            # involved.)
            outcome = "raised" if any(isinstance(e, (MemoryError, sqlalchemy.exc.SQLAlchemyError)) or
                                      (type(e) is SystemError and
                                       str(e) == "Missing frame when calling profile function.")
                                      for e in chain(error)) else "unrelated"
        elif raised and (any(e is raised[0] for e in chain(error)) or
                         isinstance(error, sqlalchemy.exc.PendingRollbackError)):
            # The interrupt itself, or (as the statements raise when it left
            # the connection's transaction unusable) SQLAlchemy's refusal
            # to go on with that connection.
            outcome = "raised"
        else:
            outcome = "unrelated"
        print(json.dumps({"fraction": fraction, "outcome": outcome, "types": types, "where": entries(error),
                          "rows": None if frames is None else sum(len(f) for f in frames)}), flush=True)
    # Every connection was let go of: none is kept alive by the reader
    # (a cycle through a capsule, which the collector cannot see into).
    import gc
    import pymysql.connections
    frames = error = raised = None
    state.clear()  # the last exceptions, whose tracebacks hold frames
    gc.collect()
    alive = sum(1 for o in gc.get_objects() if type(o) is pymysql.connections.Connection)
    print(json.dumps({"connections_alive": alive}), flush=True)


if __name__ == "__main__":
    main()
