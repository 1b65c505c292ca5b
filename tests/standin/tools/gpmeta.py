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


# The yaml files are written as gpbackup writes them with go-yaml: block
# style, a list under a key not indented, the first key of a list entry on
# its "- " line, scalars plain when they can be, single-quoted when plain
# would be misread, double-quoted when they hold control characters or would
# read as a number, boolean, null or timestamp, and long plain or
# single-quoted scalars folded at blanks past column 80.

_INDICATORS = set("-?:,[]{}#&*!|>'\"%@`")
_NOT_STRINGS = re.compile(
    r"(?:y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
    r"|~|null|Null|NULL|[-+]?[0-9_]+|[-+]?0b[01_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?[0-9]+(?::[0-5]?[0-9])+(?:\.[0-9_]*)?"
    r"|[-+]?(?:\.[0-9]+|[0-9][0-9_]*(?:\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN)"
    r"|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt ].*)?)")
_ESCAPES = {"\0": "0", "\a": "a", "\b": "b", "\t": "t", "\n": "n", "\v": "v", "\f": "f", "\r": "r",
            "\x1b": "e", '"': '"', "\\": "\\"}


def _printable(ch):
    o = ord(ch)
    return ch == "\n" or 0x20 <= o <= 0x7E or o == 0x85 or (0xA0 <= o <= 0xD7FF) or (0xE000 <= o <= 0xFFFD) \
        or (0x10000 <= o <= 0x10FFFF)


def _plain_ok(s):
    if s[0] in _INDICATORS and not (s[0] in "-?:" and len(s) > 1 and s[1] != " "):
        return False
    if s[0] == " " or s[-1] == " " or s.endswith(":") or ": " in s or " #" in s:
        return False
    return all(_printable(c) and c != "\n" for c in s)


def _double(s):
    out = '"'
    for c in s:
        if c in _ESCAPES:
            out += "\\" + _ESCAPES[c]
        elif _printable(c) and c != "\n":
            out += c
        elif ord(c) <= 0xFF:
            out += "\\x%02X" % ord(c)
        elif ord(c) <= 0xFFFF:
            out += "\\u%04X" % ord(c)
        else:
            out += "\\U%08X" % ord(c)
    return out + '"'


def _fold(text, column, cont, quote):
    out, col, spaces, n = quote, column + len(quote), False, len(text)
    for i, ch in enumerate(text):
        if ch == " ":
            if not spaces and col > 80 and not (i + 1 < n and text[i + 1] == " ") and (not quote or 0 < i < n - 1):
                out += "\n" + " " * cont
                col = cont
            else:
                out += ch
                col += 1
            spaces = True
        else:
            out += ch
            col += 1
            spaces = False
    return out + quote


def _scalar(v, column=0, cont=0, fold=True):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, (int, float)):
        return str(v)
    s = str(v)
    if s == "":
        return '""'
    if _NOT_STRINGS.fullmatch(s) or not all(_printable(c) and c != "\n" for c in s):
        return _double(s)
    if _plain_ok(s):
        return _fold(s, column, cont, "") if fold else s
    return _fold(s.replace("'", "''"), column, cont, "'") if fold else "'" + s.replace("'", "''") + "'"


def _emit_value(head, value, indent, out):
    if isinstance(value, dict):
        if not value:
            out.append(head + " {}\n")
        else:
            out.append(head + "\n")
            _emit_mapping(value, indent + 2, out)
    elif isinstance(value, list):
        if not value:
            out.append(head + " []\n")
            return
        out.append(head + "\n")
        for item in value:
            if isinstance(item, dict) and item:
                _emit_mapping(item, indent + 2, out, " " * indent + "- ")
            else:
                out.append(" " * indent + "- " + _scalar(item, indent + 2, indent + 2) + "\n")
    else:
        out.append(head + " " + _scalar(value, len(head) + 1, indent + 2) + "\n")


def _emit_mapping(doc, indent, out, first=None):
    for i, (key, value) in enumerate(doc.items()):
        lead = first if first is not None and i == 0 else " " * indent
        _emit_value(lead + _scalar(key, fold=False) + ":", value, indent, out)


def dump_yaml(doc):
    out = []
    _emit_mapping(doc, 0, out)
    return "".join(out)


def _unescape_double(text):
    out, i = "", 0
    simple = {v: k for k, v in _ESCAPES.items()}
    simple.update({"/": "/", " ": " ", "\t": "\t", "N": "\x85", "_": "\xa0", "L": "\u2028", "P": "\u2029"})
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 >= len(text):
            out += c
            i += 1
            continue
        e = text[i + 1]
        width = {"x": 2, "u": 4, "U": 8}.get(e)
        if width:
            out += chr(int(text[i + 2:i + 2 + width], 16))
            i += 2 + width
        else:
            out += simple.get(e, e)
            i += 2
    return out


def _fold_lines(lines, double):
    out, glued = "", False
    for i, line in enumerate(lines):
        line = line if i == 0 else line.strip(" \t")
        if i > 0 and not glued:
            if line == "":
                out += "\n"
                continue
            if out and not out.endswith("\n"):
                out += " "
        trailing = len(line) - len(line.rstrip("\\"))
        glued = double and trailing % 2 == 1
        out += line[:-1] if glued else line
    return out


def _parse_scalar(lines):
    first = lines[0].strip(" ")
    rest = [first] + lines[1:]
    if first.startswith("'"):
        text = _fold_lines(rest, False)
        out, i = "", 1
        while i < len(text):
            if text[i] == "'":
                if text[i + 1:i + 2] == "'":
                    out += "'"
                    i += 2
                    continue
                break
            out += text[i]
            i += 1
        return out
    if first.startswith('"'):
        text = _fold_lines(rest, True)
        i = 1
        while i < len(text) and text[i] != '"':
            i += 2 if text[i] == "\\" else 1
        return _unescape_double(text[1:i])
    text = _fold_lines(rest, False).strip()
    if text in ("[]", "{}"):
        return [] if text == "[]" else {}
    if text in ("true", "false"):
        return text == "true"
    if text in ("null", "~"):
        return None
    if re.fullmatch(r"[-+]?[0-9]+", text):
        return int(text)
    return text


def _indent(line):
    return len(line) - len(line.lstrip(" "))


def _split_key(text):
    """'key: rest' -> (key, rest) for plain or quoted keys; None otherwise."""
    if text[:1] in ("'", '"'):
        q, i = text[0], 1
        while i < len(text):
            if q == "'" and text[i] == "'" and text[i + 1:i + 2] == "'":
                i += 2
                continue
            if q == '"' and text[i] == "\\":
                i += 2
                continue
            if text[i] == q:
                break
            i += 1
        key, after = _parse_scalar([text[:i + 1]]), text[i + 1:]
    else:
        m = re.match(r"([^\s'\"][^:]*?):(?= |$)", text)
        if not m:
            return None
        key, after = m.group(1), text[m.end(1):]
    if not after.startswith(":"):
        return None
    return key, after[1:].strip(" ")


class _Reader:
    def __init__(self, text):
        self.lines = [ln.rstrip("\r") for ln in text.split("\n")]
        self.i = 0

    def skip_blank(self):
        while self.i < len(self.lines) and self.lines[self.i].strip() == "":
            self.i += 1

    def peek(self):
        self.skip_blank()
        return self.lines[self.i] if self.i < len(self.lines) else None

    def is_item(self, line, indent):
        return _indent(line) == indent and (line[indent:] == "-" or line[indent:].startswith("- "))

    def scalar_lines(self, first, indent):
        lines = [first]
        self.i += 1
        while self.i < len(self.lines) and (self.lines[self.i].strip() == "" or _indent(self.lines[self.i]) > indent):
            lines.append(self.lines[self.i])
            self.i += 1
        while lines and lines[-1].strip() == "" and len(lines) > 1:
            lines.pop()
        return _parse_scalar(lines)

    def node(self, indent):
        line = self.peek()
        if line is None or _indent(line) < indent:
            return None
        indent = _indent(line)
        return self.sequence(indent) if self.is_item(line, indent) else self.mapping(indent)

    def mapping(self, indent):
        doc = {}
        while True:
            line = self.peek()
            if line is None or _indent(line) != indent or self.is_item(line, indent):
                return doc
            split = _split_key(line[indent:])
            if split is None:
                raise ValueError(f"not a yaml key line: {line!r}")
            key, rest = split
            if rest:
                doc[key] = self.scalar_lines(rest, indent)
                continue
            self.i += 1
            nxt = self.peek()
            if nxt is not None and _indent(nxt) > indent:
                doc[key] = self.node(indent + 1)
            elif nxt is not None and self.is_item(nxt, indent):
                doc[key] = self.sequence(indent)
            else:
                doc[key] = None

    def sequence(self, indent):
        items = []
        while True:
            line = self.peek()
            if line is None or not self.is_item(line, indent):
                return items
            content = line[indent + 2:]
            if content.strip() == "":
                self.i += 1
                items.append(self.node(indent + 1))
            elif _split_key(content) is not None:
                self.lines[self.i] = " " * (indent + 2) + content
                items.append(self.mapping(indent + 2))
            else:
                items.append(self.scalar_lines(content, indent))


def load_yaml(text):
    doc = _Reader(text).node(0)
    return doc if doc is not None else {}


def write_yaml(path, doc):
    with open(path, "w", encoding="utf-8") as f:
        f.write(dump_yaml(doc))


def read_yaml(path):
    with open(path, encoding="utf-8") as f:
        return load_yaml(f.read())


# The table of contents: "predataentries" and "postdataentries" list the
# objects of the metadata file with their byte ranges, "dataentries" the
# tables with data, every name quoted as quote_ident quotes it, as gpbackup
# writes them. The stand-in keeps three fields of its own on a data entry:
# the timestamp of the backup that holds its rows, their file extension and
# their digest (gpbackup keeps the first in the config's restore plan and
# tracks changes through "incrementalmetadata" for append-optimized tables).

_SECTIONS = {"pre-data": "predataentries", "post-data": "postdataentries"}


def write_toc(path, metadata_entries, data_entries):
    toc = {"globalentries": [], "predataentries": [], "postdataentries": [], "statisticsentries": []}
    for e in metadata_entries:
        toc[_SECTIONS[e["section"]]].append({
            "schema": "" if e["schema"] == "-" else sc.quote_ident(e["schema"]),
            "name": sc.quote_ident(e["name"]) if e["name"] else "",
            "objecttype": e["objecttype"], "referenceobject": "",
            "startbyte": e["startbyte"], "endbyte": e["endbyte"], "tier": [0, 0]})
    toc["dataentries"] = [{
        "schema": sc.quote_ident(d["schema"]), "name": sc.quote_ident(d["name"]), "oid": d["oid"],
        "attributestring": "", "rowscopied": d["rowscopied"], "partitionroot": "", "isreplicated": False,
        "distbyenum": False, "timestamp": d["timestamp"], "extension": d["extension"], "hash": d["hash"]}
        for d in data_entries]
    toc["incrementalmetadata"] = {"ao": {}}
    write_yaml(path, toc)


def _unquote_ident(name):
    if len(name) >= 2 and name[0] == '"' and name[-1] == '"':
        return name[1:-1].replace('""', '"')
    return name


def read_toc(path):
    """The toc as the stand-in tools use it: metadata entries with their
    section, data entries and the tables the backup holds, names unquoted."""
    doc = read_yaml(path)
    entries = []
    for section, key in _SECTIONS.items():
        for e in doc.get(key) or []:
            entries.append({"schema": _unquote_ident(e["schema"]) if e["schema"] else "-",
                            "name": _unquote_ident(e["name"]), "objecttype": e["objecttype"], "section": section,
                            "startbyte": e["startbyte"], "endbyte": e["endbyte"]})
    data = []
    for d in doc.get("dataentries") or []:
        d = dict(d)
        d["schema"], d["name"] = _unquote_ident(d["schema"]), _unquote_ident(d["name"])
        data.append(d)
    tables = [{"schema": e["schema"], "name": e["name"]} for e in entries if e["objecttype"] == "TABLE"]
    known = {(t["schema"], t["name"]) for t in tables}
    tables += [{"schema": d["schema"], "name": d["name"]} for d in data if (d["schema"], d["name"]) not in known]
    return {"metadataentries": entries, "dataentries": data, "tables": tables}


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
