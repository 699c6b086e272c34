#!/usr/bin/env python3
"""Writes the configuration key reference of doc/configuration.md from the
schema embedded in the agent (the raw string in src/config/config_schema.cc),
between the two marker lines of that document; the text around them is
written by hand and kept as it is.

  scripts/config-reference.py          rewrite the reference in place
  scripts/config-reference.py --check  exit 1 when the committed reference
                                       differs from what the schema gives

Only python3's standard library is used.
"""

import argparse
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN = "<!-- reference: begin (written by scripts/config-reference.py; do not edit) -->"
END = "<!-- reference: end -->"
COMMAND = "python3 scripts/config-reference.py"


def load_schema(source):
    text = source.read_text(encoding="utf-8")
    found = re.search(r'R"json\((.*?)\)json"', text, re.S)
    if not found:
        sys.exit(f"{source}: no R\"json(...)json\" schema literal found")
    return json.loads(found.group(1))


def resolve(schema, node):
    ref = node.get("$ref")
    if ref is None:
        return node
    target = schema
    for part in ref.lstrip("#/").split("/"):
        target = target[part]
    return target


def code(value):
    return "`" + json.dumps(value, ensure_ascii=False) + "`"


def cell(text):
    return text.replace("|", "\\|").replace("\n", " ")


def type_of(node):
    kind = node.get("type")
    if kind == "array":
        items = node.get("items", {})
        inner = items.get("type") or "entry"
        if "$ref" in items:
            inner = items["$ref"].rsplit("/", 1)[-1]
        return f"list of {inner}"
    return kind or "any JSON value"


def allowed(node):
    parts = []
    if "enum" in node:
        parts.append(", ".join(code(v) for v in node["enum"]))
    if "minimum" in node and "maximum" in node:
        parts.append(f"{node['minimum']} to {node['maximum']}")
    elif "minimum" in node:
        parts.append(f"at least {node['minimum']}")
    elif "maximum" in node:
        parts.append(f"at most {node['maximum']}")
    if "minLength" in node:
        parts.append("not empty" if node["minLength"] == 1 else f"at least {node['minLength']} characters")
    if "minItems" in node or "maxItems" in node:
        parts.append(f"{node.get('minItems', 0)} to {node.get('maxItems', 'any number of')} entries")
    if "pattern" in node:
        parts.append(node.get("description", "must match `" + node["pattern"] + "`"))
    return "; ".join(parts)


def example(name, node):
    if node.get("examples"):
        value = node["examples"][0]
    elif "default" in node and node["default"] not in ("", [], None):
        value = node["default"]
    elif node.get("enum"):
        value = node["enum"][0]
    else:
        value = {"string": "text", "integer": 1, "boolean": True, "array": []}.get(node.get("type"), "text")
    return "`" + json.dumps({name: value}, ensure_ascii=False)[1:-1] + "`"


def branch_types(branch):
    selector = branch.get("properties", {}).get("type", {})
    if "const" in selector:
        return [selector["const"]]
    return list(selector.get("enum", []))


def usage(definition):
    """Per key: the entry types that read it and those that require it, and
    the notes a branch adds to a key (its "title")."""
    readers, requirers, notes = {}, {}, {}
    everyone = set(definition.get("required", []))
    for branch in definition.get("oneOf", []):
        types = branch_types(branch)
        for key, sub in branch.get("properties", {}).items():
            if key == "type":
                continue
            readers.setdefault(key, []).extend(types)
            if sub.get("title"):
                notes.setdefault(key, []).append(f"{'/'.join(types)}: {sub['title']}")
        for key in branch.get("required", []):
            requirers.setdefault(key, []).extend(types)
    return everyone, readers, requirers, notes


def key_rows(schema, definition, prefix, with_usage, seen):
    everyone, readers, requirers, notes = usage(definition)
    rows = []
    for name, raw in definition.get("properties", {}).items():
        node = resolve(schema, raw)
        full = prefix + name
        seen.add(full)
        if name in everyone:
            default = "required"
        elif "default" in node:
            default = code(node["default"])
        else:
            default = "absent"
        # Filter types list none of their optional keys, so a key's
        # description names its readers ("Read by grep and rewrite_tag").
        description = node.get("description", "")
        said = re.match(r"Read by ([^:;.]+)[:;.]? *", description)
        if said:
            description = description[said.end():]
        what = node.get("title", "")
        if description and "pattern" not in node:
            what += ". " + description[0].upper() + description[1:]
        for note in notes.get(name, []):
            what += f"; {note}"
        row = [f"`{full}`", type_of(node), default, allowed(node)]
        if with_usage:
            required = [] if name in everyone else requirers.get(name, [])
            if name in readers and name not in everyone:
                used = ", ".join(readers[name])
            elif said:
                used = said.group(1)
            elif required:
                used = ", ".join(required)
            else:
                used = "all"
            if required and used == ", ".join(required):
                used += " (required)"
            elif required:
                used += f" (required by {', '.join(required)})"
            row.append(used)
        row += [what, example(name, node)]
        rows.append(row)
        # Entries of lists of objects and nested objects get rows of their own.
        inner = node.get("items", node) if node.get("type") == "array" else node
        if inner.get("type") == "object" and "properties" in inner and "$ref" not in node.get("items", {}):
            marker = "[]." if node.get("type") == "array" else "."
            for sub in key_rows(schema, inner, full + marker, False, seen):
                if with_usage:
                    sub.insert(4, row[4])
                rows.append(sub)
    # Keys that only a "oneOf" branch declares.
    for name in readers:
        if name in definition.get("properties", {}):
            continue
        node = {}
        for branch in definition.get("oneOf", []):
            node.update(branch.get("properties", {}).get(name, {}))
        seen.add(prefix + name)
        default = code(node["default"]) if "default" in node else "absent"
        row = [f"`{prefix}{name}`", type_of(node), default, allowed(node)]
        if with_usage:
            row.append(", ".join(readers[name]))
        row += [node.get("title", ""), example(name, node)]
        rows.append(row)
    return rows


def table(rows, with_usage):
    head = ["Key", "Type", "Default", "Range or values"]
    if with_usage:
        head.append("Used by")
    head += ["Meaning", "Example"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(cell(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def reference(schema):
    seen = set()
    defs = schema["definitions"]
    out = [BEGIN, ""]
    settings = schema["properties"]["settings"]
    out += ["### `settings`", "", settings.get("title", "") + ".", ""]
    out += [table(key_rows(schema, settings, "", False, seen), False), ""]
    for section, definition in (("input", defs["input"]), ("output", defs["output"])):
        types = [t for b in definition["oneOf"] for t in branch_types(b)]
        out += [f"### `{section}` entries", ""]
        out += [f"Each entry of the `{section}` list; its `type` is one of "
                + ", ".join(code(t) for t in types) + ".", ""]
        out += [table(key_rows(schema, definition, "", True, seen), True), ""]
    filters = defs["filter"]
    out += ["### Filters", "",
            "Each entry of an input's `filters` list; they run in order on every record.", ""]
    out += [table(key_rows(schema, filters, "", True, seen), True), ""]
    out += ["Filter types, the keys each requires and what it does (every filter also reads `tag`):", ""]
    for branch in filters["oneOf"]:
        required = [k for k in branch.get("required", []) if k != "type"]
        kinds = " and ".join(f"`{kind}`" for kind in branch_types(branch))
        line = f"- {kinds} (requires " + ", ".join(f"`{k}`" for k in required) + ")"
        if branch.get("description"):
            line += ": " + branch["description"] + "."
        out.append(line)
    out += ["", END]
    return "\n".join(out) + "\n", seen


def all_keys(schema, node, prefix, found):
    """Every key name the schema declares, with the path the reference uses."""
    node = resolve(schema, node)
    for name, sub in node.get("properties", {}).items():
        sub = resolve(schema, sub)
        found.add(prefix + name)
        inner = sub.get("items", {}) if sub.get("type") == "array" else sub
        if "$ref" in inner:
            continue
        marker = "[]." if sub.get("type") == "array" else "."
        all_keys(schema, inner, prefix + name + marker, found)
    for branch in node.get("oneOf", []):
        for name in branch.get("properties", {}):
            found.add(prefix + name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--schema", type=pathlib.Path, default=ROOT / "src/config/config_schema.cc")
    parser.add_argument("--doc", type=pathlib.Path, default=ROOT / "doc/configuration.md")
    args = parser.parse_args()

    schema = load_schema(args.schema)
    generated, seen = reference(schema)
    declared = set()
    for part in ("settings", "input", "output"):
        top = schema["properties"][part]
        all_keys(schema, top.get("items", top), "", declared)
    missing = sorted(declared - seen)
    if missing:
        sys.exit("keys the schema declares but the reference leaves out: " + ", ".join(missing))

    document = args.doc.read_text(encoding="utf-8")
    start, end = document.find(BEGIN), document.find(END)
    if start < 0 or end < start:
        sys.exit(f"{args.doc}: the marker lines {BEGIN!r} and {END!r} are missing")
    updated = document[:start] + generated + document[end + len(END) + 1:]
    if args.check:
        if updated != document:
            sys.exit(f"{args.doc} is out of date with the schema in {args.schema}; "
                     f"regenerate it with: {COMMAND}")
        return
    if updated != document:
        args.doc.write_text(updated, encoding="utf-8")


if __name__ == "__main__":
    main()
