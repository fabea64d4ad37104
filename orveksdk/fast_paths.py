"""Which fast paths of orveksdk this environment takes, and why not.

    python -m orveksdk.fast_paths        # prints the report as JSON
    orveksdk.fast_paths.report()         # the same, as a dict

The table reader of ``MySQLDatabaseTableScope.prepare_data`` is taken when
each pandas, SQLAlchemy and PyMySQL function it writes out, stands in for
or relies on has code the package was verified against (recognised by a
fingerprint of its code, whatever the release's version string), and
each read also checks the connection it reads through. Otherwise the
statements (``pd.read_sql_table``) run, with the same result. The report
names every function that is not verified, with its fingerprint.
"""
import json
import sys


def report():
    """The extension's own answer, after importing what it looks at: the
    package, and PyMySQL with SQLAlchemy's dialect for it (which
    SQLAlchemy otherwise imports at the first engine)."""
    import orveksdk.tablescope  # noqa: F401 - pins at import
    try:
        import pymysql  # noqa: F401
        import sqlalchemy.dialects.mysql.pymysql  # noqa: F401
    except ImportError:
        pass
    return sys.modules["orveksdk._tablescope_fast_paths"].report()


def main():
    print(json.dumps(report(), indent=2))


if __name__ == "__main__":
    main()
