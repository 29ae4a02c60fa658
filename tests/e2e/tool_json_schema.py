#!/usr/bin/env python3
"""Checks a JSON document of the reference host against its schema.

    tool_json_schema.py SCHEMAS.md TITLE FILE

SCHEMAS.md is docs/refhost-json.md: its ```json blocks are schemas, each
with a "title"; the one titled "definitions" holds the shared "$defs".
The part of JSON Schema read here: "type" (a name or a list of names,
"null" among them for a member that may be null), "properties" (each one
required, no others allowed), "items" and "$ref" to "#/$defs/NAME".
Prints one line per problem, with its path in the document; exits 1 when
there is any, 2 when the schema or the document cannot be read.
"""
import json
import re
import sys

KINDS = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
}


def schemas(markdown):
    found = {}
    for block in re.findall(r"```json\n(.*?)```", markdown, re.S):
        schema = json.loads(block)
        found[schema["title"]] = schema
    return found


def check(value, schema, defs, path, problems):
    types = schema.get("type")
    if isinstance(types, str):
        types = [types]
    if value is None:
        if types is None and "$ref" in schema:
            return check(value, defs[schema["$ref"].split("/")[-1]], defs, path, problems)
        if not types or "null" not in types:
            problems.append(f"{path}: null, wants {' or '.join(types or ['a value'])}")
        return
    if types and not any(KINDS[t](value) for t in types if t != "null"):
        problems.append(f"{path}: {json.dumps(value)[:60]} is not {' or '.join(types)}")
        return
    if "$ref" in schema:
        check(value, defs[schema["$ref"].split("/")[-1]], defs, path, problems)
    if "properties" in schema and isinstance(value, dict):
        wanted = schema["properties"]
        for key in wanted:
            if key not in value:
                problems.append(f"{path}.{key}: missing")
            else:
                check(value[key], wanted[key], defs, f"{path}.{key}", problems)
        for key in value:
            if key not in wanted:
                problems.append(f"{path}.{key}: not in the schema")
    if "items" in schema and isinstance(value, list):
        for index, item in enumerate(value):
            check(item, schema["items"], defs, f"{path}[{index}]", problems)


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8") as f:
            found = schemas(f.read())
        with open(sys.argv[3], encoding="utf-8") as f:
            document = json.load(f)
        schema = found[sys.argv[2]]
    except (OSError, ValueError, KeyError) as e:
        print(f"cannot read the schema or the document: {e!r}")
        return 2
    problems = []
    check(document, schema, found["definitions"]["$defs"], "$", problems)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
