"""A realistic sample database, many column types, read by prepare_data and
by the plain statements (bench/baseline.py): the same frames and the same
cache file, byte for byte; and which of its tables the reader reads into
columns."""
import pytest

import orveksdk.tablescope as ts
from test_table_reader import ROWS_TO_FRAME, Read, assert_same_read, load

SAMPLE = [
    ("CREATE TABLE customers (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, email VARCHAR(120) NOT NULL,"
     " name VARCHAR(80), tier ENUM('free', 'pro', 'enterprise') NOT NULL DEFAULT 'free',"
     " flags SET('newsletter', 'beta', 'vip') NOT NULL DEFAULT '', country CHAR(2),"
     " born DATE, joined TIMESTAMP NOT NULL DEFAULT '2020-01-01 00:00:00', active BIT(1) NOT NULL DEFAULT b'1',"
     " score SMALLINT UNSIGNED, balance DECIMAL(12,2), notes TEXT, prefs JSON)",
     "INSERT INTO customers (email, name, tier, flags, country, born, joined, active, score, balance, notes, prefs)"
     " VALUES ('ana@example.com', 'Ana Lima', 'pro', 'newsletter,vip', 'BR', '1990-04-01', '2021-06-01 10:00:00',"
     "  b'1', 870, 1200.50, 'prefers email', '{\"theme\": \"dark\", \"langs\": [\"pt\", \"en\"]}'),"
     " ('bo@example.com', 'Bo Ström', 'free', '', 'SE', NULL, '2022-01-15 08:30:00', b'0', NULL, 0.00, NULL, NULL),"
     " ('chen@example.com', '陈伟', 'enterprise', 'beta', 'CN', '1985-12-31', '2019-03-03 03:03:03', b'1', 65535,"
     "  -15.75, '', '[]'),"
     " ('dee@example.com', NULL, 'pro', 'newsletter,beta,vip', NULL, '2000-02-29', '2024-02-29 23:59:59', b'0', 0,"
     "  99999999.99, 'multi\\nline', '{\"n\": 1.5e3}')"),
    ("CREATE TABLE products (sku VARCHAR(16) PRIMARY KEY, title VARCHAR(200) NOT NULL, price DECIMAL(8,2) NOT NULL,"
     " weight FLOAT, stock MEDIUMINT, released YEAR, category ENUM('tools', 'toys', 'food'),"
     " image BLOB, checksum BINARY(4), tags SET('new', 'sale', 'eco'))",
     "INSERT INTO products VALUES ('T-100', 'Hammer', 19.99, 0.75, 120, 2019, 'tools', x'89504e47', x'deadbeef',"
     " 'sale'), ('Y-7', 'Yo-yo', 2.50, 0.05, 0, 2024, 'toys', NULL, x'00000000', 'new,eco'),"
     " ('F-1', 'Coffee 1kg', 14.00, 1, -5, 1901, 'food', x'', x'ffffffff', ''),"
     " ('X-0', 'Mystery', 0.01, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"),
    ("CREATE TABLE orders (id BIGINT PRIMARY KEY, customer_id INT UNSIGNED, placed DATETIME(3) NOT NULL,"
     " shipped DATETIME, total DECIMAL(10,2), status ENUM('new', 'paid', 'shipped', 'returned'),"
     " duration TIME, express TINYINT(1), discount DOUBLE)",
     "INSERT INTO orders SELECT seq, seq % 4 + 1, '2024-01-01 00:00:00.000' + INTERVAL seq * 37 SECOND,"
     " IF(seq % 3, '2024-01-02' + INTERVAL seq HOUR, NULL), seq * 1.25, ELT(seq % 4 + 1, 'new', 'paid', 'shipped',"
     " 'returned'), SEC_TO_TIME(CAST((seq * 977) % 400000 AS SIGNED) - 100000), seq % 2, IF(seq % 5, seq / 7, NULL)"
     " FROM seq_1_to_5000"),
    ("CREATE TABLE shifts (id INT, starts TIME(6), ends TIME, breaks BIT(8), mask BIT(64), code BIT(13))",
     "INSERT INTO shifts VALUES (1, '08:00:00.250000', '16:30:00', b'00000011', x'8000000000000001', b'1010101010101'),"
     " (2, '-12:00:00', '838:59:59', b'0', x'0000000000000000', b'0'), (3, NULL, NULL, NULL, NULL, NULL),"
     " (4, '23:59:59.999999', '-838:59:59', b'11111111', x'ffffffffffffffff', b'1111111111111')"),
    ("CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, at TIMESTAMP(6) NULL, actor VARCHAR(40),"
     " action ENUM('login', 'logout', 'edit'), detail LONGTEXT, raw LONGBLOB, ratio FLOAT UNSIGNED,"
     " big BIGINT UNSIGNED)",
     "INSERT INTO audit (at, actor, action, detail, raw, ratio, big) SELECT"
     " '2024-05-01 00:00:00' + INTERVAL seq SECOND, CONCAT('user', seq % 17), ELT(seq % 3 + 1, 'login', 'logout',"
     " 'edit'), REPEAT('é', seq % 50), UNHEX(REPEAT('ab', seq % 9)), seq / 3, seq * 1000000007"
     " FROM seq_1_to_3000"),
    ("CREATE TABLE empty_log (id INT, note VARCHAR(10), at DATETIME)",),
]


@pytest.fixture(scope="module")
def sample_db(mariadb_server):
    db = mariadb_server
    db.ensure_running()
    load(db.server, "reader_sample", SAMPLE, db.user)
    return db


def test_the_sample_database_reads_as_the_statements_read_it(sample_db, baseline, tmp_path):
    # A first read fills caches of pandas and numpy that decide whether two
    # datetime64 blocks share one dtype object, which pickling shows: the
    # statements' own first read pickles otherwise than their second.
    Read(baseline, sample_db, "reader_sample", tmp_path / "warm")
    got = Read(ts, sample_db, "reader_sample", tmp_path / "compiled")
    want = Read(baseline, sample_db, "reader_sample", tmp_path / "plain")
    assert_same_read(got, want)
    tables = len(want.frames)
    assert tables == len(SAMPLE)
    # Every table with rows is read into columns; the empty one is pandas' own.
    assert got.count(ROWS_TO_FRAME) == 1 and want.count(ROWS_TO_FRAME) == tables

