#!/usr/bin/env python3
"""Generate src/wire/types/pg_type_catalogue.cpp, the table of built-in PostgreSQL types.

The driver answers the types below from a static table instead of asking the
server's catalog. Their names and kinds are read from a running PostgreSQL 15
server (pg_type, pg_range, pg_namespace), so the table says exactly what the
server says. Run it with the project's virtual environment:

    .venv/bin/python tools/gen_pg_types.py --host /path/to/socket/dir --port 5499

Any libpq-style connection option may be given with --conninfo instead.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import psycopg

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "src" / "wire" / "types" / "pg_type_catalogue.cpp"
EXPECTED_SERVER_MAJOR = 15
SCHEMA = "pg_catalog"

# The built-in types the driver knows, as (OID, name). The name is checked
# against the server so that a wrong OID cannot slip into the table.
BUILTIN_TYPES: list[tuple[int, str]] = [
    (16, "bool"), (17, "bytea"), (18, "char"), (19, "name"), (20, "int8"),
    (21, "int2"), (22, "int2vector"), (23, "int4"), (24, "regproc"),
    (25, "text"), (26, "oid"), (27, "tid"), (28, "xid"), (29, "cid"),
    (30, "oidvector"), (32, "pg_ddl_command"), (114, "json"), (142, "xml"),
    (143, "_xml"), (194, "pg_node_tree"), (199, "_json"),
    (269, "table_am_handler"), (271, "_xid8"), (325, "index_am_handler"),
    (600, "point"), (601, "lseg"), (602, "path"), (603, "box"),
    (604, "polygon"), (628, "line"), (629, "_line"), (650, "cidr"),
    (651, "_cidr"), (700, "float4"), (701, "float8"), (705, "unknown"),
    (718, "circle"), (719, "_circle"), (774, "macaddr8"), (775, "_macaddr8"),
    (790, "money"), (791, "_money"), (829, "macaddr"), (869, "inet"),
    (1000, "_bool"), (1001, "_bytea"), (1002, "_char"), (1003, "_name"),
    (1005, "_int2"), (1006, "_int2vector"), (1007, "_int4"),
    (1008, "_regproc"), (1009, "_text"), (1010, "_tid"), (1011, "_xid"),
    (1012, "_cid"), (1013, "_oidvector"), (1014, "_bpchar"),
    (1015, "_varchar"), (1016, "_int8"), (1017, "_point"), (1018, "_lseg"),
    (1019, "_path"), (1020, "_box"), (1021, "_float4"), (1022, "_float8"),
    (1027, "_polygon"), (1028, "_oid"), (1033, "aclitem"),
    (1034, "_aclitem"), (1040, "_macaddr"), (1041, "_inet"),
    (1042, "bpchar"), (1043, "varchar"), (1082, "date"), (1083, "time"),
    (1114, "timestamp"), (1115, "_timestamp"), (1182, "_date"),
    (1183, "_time"), (1184, "timestamptz"), (1185, "_timestamptz"),
    (1186, "interval"), (1187, "_interval"), (1231, "_numeric"),
    (1263, "_cstring"), (1266, "timetz"), (1270, "_timetz"), (1560, "bit"),
    (1561, "_bit"), (1562, "varbit"), (1563, "_varbit"), (1700, "numeric"),
    (1790, "refcursor"), (2201, "_refcursor"), (2202, "regprocedure"),
    (2203, "regoper"), (2204, "regoperator"), (2205, "regclass"),
    (2206, "regtype"), (2207, "_regprocedure"), (2208, "_regoper"),
    (2209, "_regoperator"), (2210, "_regclass"), (2211, "_regtype"),
    (2249, "record"), (2275, "cstring"), (2276, "any"), (2277, "anyarray"),
    (2278, "void"), (2279, "trigger"), (2280, "language_handler"),
    (2281, "internal"), (2283, "anyelement"), (2287, "_record"),
    (2776, "anynonarray"), (2949, "_txid_snapshot"), (2950, "uuid"),
    (2951, "_uuid"), (2970, "txid_snapshot"), (3115, "fdw_handler"),
    (3220, "pg_lsn"), (3221, "_pg_lsn"), (3310, "tsm_handler"),
    (3361, "pg_ndistinct"), (3402, "pg_dependencies"), (3500, "anyenum"),
    (3614, "tsvector"), (3615, "tsquery"), (3642, "gtsvector"),
    (3643, "_tsvector"), (3644, "_gtsvector"), (3645, "_tsquery"),
    (3734, "regconfig"), (3735, "_regconfig"), (3769, "regdictionary"),
    (3770, "_regdictionary"), (3802, "jsonb"), (3807, "_jsonb"),
    (3831, "anyrange"), (3838, "event_trigger"), (3904, "int4range"),
    (3905, "_int4range"), (3906, "numrange"), (3907, "_numrange"),
    (3908, "tsrange"), (3909, "_tsrange"), (3910, "tstzrange"),
    (3911, "_tstzrange"), (3912, "daterange"), (3913, "_daterange"),
    (3926, "int8range"), (3927, "_int8range"), (4072, "jsonpath"),
    (4073, "_jsonpath"), (4089, "regnamespace"), (4090, "_regnamespace"),
    (4096, "regrole"), (4097, "_regrole"), (4191, "regcollation"),
    (4192, "_regcollation"), (4451, "int4multirange"),
    (4532, "nummultirange"), (4533, "tsmultirange"),
    (4534, "tstzmultirange"), (4535, "datemultirange"),
    (4536, "int8multirange"), (4537, "anymultirange"),
    (4538, "anycompatiblemultirange"), (4600, "pg_brin_bloom_summary"),
    (4601, "pg_brin_minmax_multi_summary"), (5017, "pg_mcv_list"),
    (5038, "pg_snapshot"), (5039, "_pg_snapshot"), (5069, "xid8"),
    (5077, "anycompatible"), (5078, "anycompatiblearray"),
    (5079, "anycompatiblenonarray"), (5080, "anycompatiblerange"),
    (6150, "_int4multirange"), (6151, "_nummultirange"),
    (6152, "_tsmultirange"), (6153, "_tstzmultirange"),
    (6155, "_datemultirange"), (6157, "_int8multirange"),
]
EXPECTED_COUNT = 185

# Entries whose kind is set here instead of derived from the catalogue, as
# OID -> (tag, linked OID or None), each with the reason beside it. The rules
# of derive_kind() currently decide every entry, so nothing is overridden.
HAND_DECIDED: dict[int, tuple[str, int | None]] = {}

QUERY = """
SELECT t.oid::int8, t.typname, t.typtype, t.typcategory, t.typelem::int8,
       t.typbasetype::int8, t.typrelid::int8, n.nspname,
       r.rngsubtype::int8, mr.rngsubtype::int8
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
LEFT JOIN pg_catalog.pg_range r ON r.rngtypid = t.oid
LEFT JOIN pg_catalog.pg_range mr ON mr.rngmultitypid = t.oid
WHERE t.oid = ANY(%s::oid[])
ORDER BY t.oid
"""


def derive_kind(row) -> tuple[str, int | None]:
    """The kind tag and the OID of the linked type (element, subtype or base)."""
    oid, name, typtype, category, elem, base, relid, _nsp, rng_sub, multi_sub = row
    if typtype == "p":
        return "Pseudo", None
    if typtype == "e":
        return "Enum", None
    if base != 0:
        return "Domain", base
    if typtype == "m":
        # Decoding a multirange decodes each of its ranges, which needs the
        # ranges' subtype: that is what the kind links to.
        if multi_sub is None:
            sys.exit(f"multirange {name} ({oid}) has no pg_range row")
        return "Multirange", multi_sub
    # The array category, not typelem alone: name, point, lseg, box and line
    # also have a typelem (they can be subscripted) but are not arrays on the
    # wire. int2vector and oidvector are in the array category.
    if category == "A":
        if elem == 0:
            sys.exit(f"array {name} ({oid}) has no element type")
        return "Array", elem
    if relid != 0:
        sys.exit(f"{name} ({oid}) is a composite type; the table cannot describe its fields")
    if typtype == "r":
        if rng_sub is None:
            sys.exit(f"range {name} ({oid}) has no pg_range row")
        return "Range", rng_sub
    return "Simple", None


def fetch_rows(conn) -> tuple[list[tuple], int]:
    version = conn.info.server_version
    if version // 10000 != EXPECTED_SERVER_MAJOR:
        sys.exit(f"need a PostgreSQL {EXPECTED_SERVER_MAJOR} server, got server_version_num {version}")
    oids = [oid for oid, _ in BUILTIN_TYPES]
    return conn.execute(QUERY, (oids,)).fetchall(), version


def check_list() -> None:
    oids = [oid for oid, _ in BUILTIN_TYPES]
    if len(oids) != EXPECTED_COUNT or len(set(oids)) != EXPECTED_COUNT:
        sys.exit(f"the type list must hold {EXPECTED_COUNT} distinct OIDs, holds {len(set(oids))}")
    if oids != sorted(oids):
        sys.exit("the type list must be sorted by OID")


def build_entries(rows) -> list[tuple[int, str, str, int | None]]:
    expected = dict(BUILTIN_TYPES)
    by_oid = {row[0]: row for row in rows}
    missing = sorted(set(expected) - set(by_oid))
    if missing:
        sys.exit(f"the server has no type with OID {missing}")
    entries = []
    for oid, name in BUILTIN_TYPES:
        row = by_oid[oid]
        if row[1] != name:
            sys.exit(f"OID {oid} is {row[1]} on the server, expected {name}")
        if row[7] != SCHEMA:
            sys.exit(f"{name} ({oid}) lives in schema {row[7]}, expected {SCHEMA}")
        tag, linked = HAND_DECIDED.get(oid) or derive_kind(row)
        if linked is not None and linked not in expected:
            sys.exit(f"{name} ({oid}) links to OID {linked}, which is not in the table")
        entries.append((oid, name, tag, linked))
    return entries


def render(entries, server_version: int) -> str:
    index_of = {oid: i for i, (oid, *_rest) in enumerate(entries)}
    name_of = {oid: name for oid, name, *_rest in entries}
    major, minor = server_version // 10000, server_version % 10000
    lines = [
        f"// Generated by tools/gen_pg_types.py from the catalogue of PostgreSQL {major}.{minor}.",
        "// Do not edit by hand: change the script and run it again.",
        "",
        '#include "wire/types/pg_type.hpp"',
        "",
        "namespace zun::wire::detail {",
        "",
        "using Tag = PgTypeKind::Tag;",
        "",
        "constinit const std::uint32_t BuiltinPgTypes::oids[count] = {",
    ]
    oids = [str(oid) for oid, *_rest in entries]
    for start in range(0, len(oids), 12):
        lines.append("    " + ", ".join(oids[start:start + 12]) + ",")
    lines += [
        "};",
        "",
        "// A linked entry (array element, range or multirange subtype) is",
        "// named by its index in this table.",
        "ZUN_CATALOGUE_CONSTINIT const BuiltinPgTypes::Slot BuiltinPgTypes::slots[count] = {",
    ]
    for i, (oid, name, tag, linked) in enumerate(entries):
        if linked is None:
            entry = f'{{{oid}, "{name}", Tag::{tag}}},'
        else:
            entry = f'{{{oid}, "{name}", Tag::{tag}, slots[{index_of[linked]}]}},  // {name_of[linked]}'
        lines.append(f"    /* {i:3} */ {entry}")
    lines += [
        "};",
        "",
        "}  // namespace zun::wire::detail",
        "",
    ]
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--conninfo", default="", help="libpq connection string")
    parser.add_argument("--host")
    parser.add_argument("--port", type=int)
    parser.add_argument("--user", default="postgres")
    parser.add_argument("--dbname", default="postgres")
    parser.add_argument("--output", type=pathlib.Path, default=OUTPUT)
    args = parser.parse_args()

    check_list()
    params = {"user": args.user, "dbname": args.dbname}
    if args.host:
        params["host"] = args.host
    if args.port:
        params["port"] = args.port
    with psycopg.connect(args.conninfo, **params) as conn:
        rows, version = fetch_rows(conn)
    entries = build_entries(rows)
    if len(entries) != EXPECTED_COUNT:
        sys.exit(f"generated {len(entries)} entries, expected {EXPECTED_COUNT}")
    args.output.write_text(render(entries, version))
    tags: dict[str, int] = {}
    for _oid, _name, tag, _linked in entries:
        tags[tag] = tags.get(tag, 0) + 1
    summary = ", ".join(f"{tag} {n}" for tag, n in sorted(tags.items()))
    print(f"wrote {len(entries)} types to {args.output} ({summary})")


if __name__ == "__main__":
    main()
