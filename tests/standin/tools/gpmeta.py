"""Shared by the stand-in gpbackup and gprestore: the backup layout, the
yaml files (one "key: <json value>" line per key, which is valid YAML),
filter files and the metadata entries of the metadata file."""
import json
import os
import re

import standin_common as sc


def master_dir(backup_dir, ts):
    return os.path.join(backup_dir, "gpseg-1", "backups", ts[:8], ts)


def segment_dir(backup_dir, content, ts):
    return os.path.join(backup_dir, f"gpseg{content}", "backups", ts[:8], ts)


def file_name(ts, kind):
    return f"gpbackup_{ts}_{kind}"


def data_file(content, ts, oid, ext):
    return f"gpbackup_{content}_{ts}_{oid}{ext}"


def write_yaml(path, doc):
    with open(path, "w", encoding="utf-8") as f:
        for key, value in doc.items():
            f.write(f"{key}: {json.dumps(value, ensure_ascii=False)}\n")


def read_yaml(path):
    doc = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            key, _, value = line.partition(": ")
            doc[key] = json.loads(value)
    return doc


def parse_name(text):
    """One identifier of a filter line: "quoted" (with "" inside) or plain."""
    if text.startswith('"') and text.endswith('"') and len(text) >= 2:
        return text[1:-1].replace('""', '"')
    return text


def split_table_line(line):
    """schema.table, either part optionally double-quoted."""
    m = re.fullmatch(r'("(?:[^"]|"")+"|[^."]+)\.("(?:[^"]|"")+"|.+)', line)
    if not m:
        return None
    return parse_name(m.group(1)), parse_name(m.group(2))


def read_filter_file(path, tables):
    """Returns the list of names in a filter file, or raises OSError."""
    with open(path, encoding="utf-8") as f:
        lines = [ln.rstrip("\n") for ln in f]
    out = []
    for ln in lines:
        if ln == "":
            continue
        if tables:
            parts = split_table_line(ln)
            if parts is None:
                raise ValueError(f"Cannot parse table name '{ln}' in {path}")
            out.append(parts)
        else:
            out.append(parse_name(ln))
    return out


class Filters:
    def __init__(self):
        self.include_schemas = None
        self.exclude_schemas = set()
        self.include_tables = None
        self.exclude_tables = set()

    @property
    def active(self):
        return bool(self.include_schemas is not None or self.exclude_schemas
                    or self.include_tables is not None or self.exclude_tables)

    def schema_ok(self, schema):
        if self.include_schemas is not None and schema not in self.include_schemas:
            return False
        return schema not in self.exclude_schemas

    def table_ok(self, schema, name):
        if not self.schema_ok(schema):
            return False
        if self.include_tables is not None and (schema, name) not in self.include_tables:
            return False
        return (schema, name) not in self.exclude_tables


def load_filters(opts, log):
    flt = Filters()
    for key, attr, tables in (("include-schema-file", "include_schemas", False),
                              ("exclude-schema-file", "exclude_schemas", False),
                              ("include-table-file", "include_tables", True),
                              ("exclude-table-file", "exclude_tables", True)):
        path = opts.get(key)
        if path is None:
            continue
        try:
            names = read_filter_file(path, tables)
        except OSError as e:
            log.critical(f"open {path}: {e.strerror.lower() if e.strerror else e}")
        except ValueError as e:
            log.critical(str(e))
        setattr(flt, attr, set(names))
    return flt


HEADER = re.compile(r"^-- (?:Data for )?Name: (?P<name>.*?); Type: (?P<type>.*?); Schema: (?P<schema>.*?)(?:; Owner: .*)?$")


def split_dump(text, section):
    """Cuts a plain pg_dump script into its preamble and one entry per object."""
    lines = [ln for ln in text.split("\n")
             if not ln.startswith("\\restrict ") and not ln.startswith("\\unrestrict ")]
    entries = []
    current = {"type": "PREAMBLE", "name": "", "schema": "-", "section": section, "lines": []}
    i = 0
    while i < len(lines):
        ln = lines[i]
        m = HEADER.match(lines[i + 1]) if ln == "--" and i + 1 < len(lines) else None
        if m:
            entries.append(current)
            current = {"type": m.group("type"), "name": m.group("name"), "schema": m.group("schema"),
                       "section": section, "lines": []}
        current["lines"].append(ln)
        i += 1
    entries.append(current)
    for e in entries:
        e["text"] = "\n".join(e.pop("lines")) + "\n"
    return entries


def mentions(text, table_fqn):
    return re.search(re.escape(table_fqn) + r"(?![A-Za-z0-9_$\"])", text) is not None


def select_entries(entries, all_tables, flt):
    """The metadata entries to restore for the chosen tables."""
    if not flt.active:
        return entries
    chosen = {(t["schema"], t["name"]) for t in all_tables if flt.table_ok(t["schema"], t["name"])}
    dropped = [sc.fqn(t["schema"], t["name"]) for t in all_tables
               if (t["schema"], t["name"]) not in chosen]
    chosen_fqns = [sc.fqn(s, n) for s, n in chosen]
    chosen_schemas = {s for s, _ in chosen}
    keep, sequences = [], []
    for e in entries:
        t, text = e["type"], e["text"]
        if t == "PREAMBLE":
            keep.append(e)
        elif t == "TABLE":
            if (e["schema"], e["name"]) in chosen:
                keep.append(e)
        elif t == "SCHEMA":
            if flt.schema_ok(e["name"]) and (flt.include_tables is None or e["name"] in chosen_schemas):
                keep.append(e)
        elif e["schema"] != "-" and not flt.schema_ok(e["schema"]):
            continue
        elif any(mentions(text, f) for f in dropped):
            continue
        elif t == "SEQUENCE":
            sequences.append(e)
            keep.append(e)
        elif flt.include_tables is not None and e["schema"] != "-" and not any(mentions(text, f) for f in chosen_fqns):
            continue
        else:
            keep.append(e)
    # A sequence nothing kept refers to stays out of a table-filtered restore.
    if flt.include_tables is not None:
        others = "".join(e["text"] for e in keep if e["type"] != "SEQUENCE")
        drop = {id(s) for s in sequences if not mentions(others, sc.fqn(s["schema"], s["name"]))}
        keep = [e for e in keep if id(e) not in drop]
    return keep


def keep_settings(entries, chosen):
    """SET lines of entries left out still matter for the ones that follow."""
    ids = {id(e) for e in chosen}
    out = []
    for e in entries:
        if id(e) in ids:
            out.append(e["text"])
        else:
            sets = [ln for ln in e["text"].split("\n") if ln.startswith("SET ")]
            if sets:
                out.append("\n".join(sets) + "\n")
    return "".join(out)
