"""Which releases the table reader takes, by the code of the functions it
relies on, and the report that tells a user (python -m orveksdk.fast_paths)."""
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
READER = "table reader (prepare_data)"


def installed_fingerprints():
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "fingerprints.py"), "installed"],
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def test_the_installed_releases_are_verified_and_the_report_says_so():
    import orveksdk.fast_paths
    report = orveksdk.fast_paths.report()[READER]
    assert report["takes"] is True, report["why not"]
    assert report["why not"] == []
    assert set(report["libraries"]) == {"pandas", "SQLAlchemy", "PyMySQL"}


def test_the_extension_computes_the_fingerprints_the_script_computes():
    """The table is made by scripts/fingerprints.py from release files; the
    extension recognises the loaded code by the same fingerprint."""
    import orveksdk.fast_paths
    report = orveksdk.fast_paths.report()[READER]
    native = {}
    for library in report["libraries"].values():
        native.update(library["functions"])
    script = {k: v for k, v in installed_fingerprints()["functions"].items() if v is not None}
    assert native == script


def test_python_m_prints_the_report():
    proc = subprocess.run([sys.executable, "-m", "orveksdk.fast_paths"], capture_output=True, text=True,
                          cwd="/", check=True)
    report = json.loads(proc.stdout)
    assert report[READER]["takes"] is True
    assert "credentials' percent-encoding (construction)" in report


@pytest.mark.parametrize("module, qualname", [
    ("pandas.io.sql", "SQLTable.read"),
    ("pandas.core.internals.construction", "convert_object_array"),
    ("pymysql.converters", "convert_datetime"),
    ("sqlalchemy.engine.cursor", "CursorFetchStrategy.fetchall"),
])
def test_code_the_reader_was_not_verified_against_takes_the_statements(python, module, qualname):
    """A function whose code changed (here in place, as a release with other
    code would have it): the report names it, and prepare_data runs
    pd.read_sql_table, whose frames it returns."""
    proc = python(f"""
        import importlib, json, sys
        import {module.split('.')[0]}
        import pymysql, sqlalchemy.dialects.mysql.pymysql
        target = importlib.import_module("{module}")
        owner, _, name = "{qualname}".rpartition(".")
        holder = getattr(target, owner) if owner else target
        function = vars(holder)[name]
        # The same behaviour, other code: one more constant.
        code = function.__code__
        function.__code__ = code.replace(co_consts=code.co_consts + ("changed",))
        import orveksdk.fast_paths
        report = orveksdk.fast_paths.report()["{READER}"]
        print(json.dumps(report))
    """)
    report = json.loads(proc.stdout)
    assert report["takes"] is False
    assert any(f"{module}.{qualname}: code not verified" in why for why in report["why not"]), report["why not"]
