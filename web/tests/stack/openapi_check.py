#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""openapi_check.py OPENAPI ROUTES [ANSWERS]: docs/openapi.yaml against the
server. ROUTES holds the route table, one "METHOD PATH" line per row; the
description must name exactly those operations. ANSWERS, when given, holds
one JSON object per line, {"method", "route", "status", "type", "body"}, as
the tests recorded them from the real server, and "headers" (names in lower
case); each status must be described for that operation, each header it
marks required must be there, and each JSON body must validate against its
schema. Every operation needs an operationId of its own. Prints every
mismatch and exits 1 when there is one."""

import json
import sys

import jsonschema
import yaml

METHODS = {"get", "put", "post", "delete", "patch", "head", "options"}


def operations(doc):
    return {(method.upper(), path) for path, item in doc["paths"].items() for method in item if method in METHODS}


def node_path(ref):
    if not ref.startswith("#/"):
        raise ValueError("only local references are used: " + ref)
    return ref[2:].split("/")


def follow(doc, node):
    """The node a local "$ref" names, repeatedly."""
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node_path(node["$ref"]):
            target = target[part]
        node = target
    return node


def check_operation_ids(doc, problems):
    seen = {}
    for path, item in doc["paths"].items():
        for method, operation in item.items():
            if method not in METHODS:
                continue
            name = operation.get("operationId")
            if name is None:
                problems.append(f"{method.upper()} {path} has no operationId")
            elif name in seen:
                problems.append(f"{method.upper()} {path} repeats the operationId {name} of {seen[name]}")
            else:
                seen[name] = f"{method.upper()} {path}"


def check_schemas(doc, problems):
    for name, schema in doc["components"]["schemas"].items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            problems.append(f"schema {name} is not valid JSON Schema: {e.message}")


def check_answer(doc, answer, problems):
    method, route, status = answer["method"], answer["route"], str(answer["status"])
    where = f"{method} {route} answered {status}"
    operation = doc["paths"].get(route, {}).get(method.lower())
    if operation is None:
        problems.append(where + ": the operation is not described")
        return
    response = operation.get("responses", {}).get(status)
    if response is None:
        problems.append(where + ": that status is not described")
        return
    response = follow(doc, response)
    for name, header in response.get("headers", {}).items():
        if follow(doc, header).get("required") and name.lower() not in answer.get("headers", {}):
            problems.append(f"{where}: the header {name} is missing")
    media = answer["type"].split(";")[0].strip()
    content = response.get("content", {})
    described = content.get(media) or content.get("*/*")
    if described is None:
        problems.append(f"{where}: {media} is not described (only {', '.join(content) or 'no body'})")
        return
    if media != "application/json":
        return
    validator = jsonschema.Draft202012Validator(
        described["schema"], resolver=jsonschema.RefResolver(base_uri="", referrer=doc))
    for error in validator.iter_errors(answer["body"]):
        problems.append(f"{where}: {error.message} at {'/'.join(map(str, error.absolute_path)) or 'top'}")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        table = {tuple(line.split(None, 1)) for line in f.read().splitlines() if line.strip()}
    problems = []
    described = operations(doc)
    for method, path in sorted(table - described):
        problems.append(f"the route {method} {path} is not described")
    for method, path in sorted(described - table):
        problems.append(f"{method} {path} is described but not a route")
    check_operation_ids(doc, problems)
    check_schemas(doc, problems)
    if len(sys.argv) > 3:
        with open(sys.argv[3], encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    check_answer(doc, json.loads(line), problems)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
