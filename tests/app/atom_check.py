#!/usr/bin/env python3
"""Reads an Atom feed with a real XML parser and checks the elements that every feed
and every entry of this server must hold (RFC 4287). Prints the feed's content as JSON
on success; on failure prints why to standard error and exits with status 1."""
import datetime
import json
import sys
import xml.etree.ElementTree as ET

ATOM = "{http://www.w3.org/2005/Atom}"


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def one(parent, name, where):
    found = parent.findall(ATOM + name)
    if len(found) != 1:
        fail(f"{where}: {len(found)} <{name}> elements, not one")
    return found[0]


def date(parent, name, where):
    text = one(parent, name, where).text or ""
    try:
        datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        fail(f"{where}: <{name}> is no RFC 3339 date: {text!r}")
    if not ("T" in text and (text.endswith("Z") or text[-6] in "+-")):
        fail(f"{where}: <{name}> lacks its time or zone: {text!r}")
    return text


def link(parent, rel, where):
    links = [l for l in parent.findall(ATOM + "link") if l.get("rel", "alternate") == rel]
    if not links or not links[0].get("href"):
        fail(f"{where}: no <link rel=\"{rel}\"> with an href")
    return links[0].get("href")


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        root = ET.fromstring(data)
    except ET.ParseError as error:
        fail(f"not well-formed XML: {error}")
    if root.tag != ATOM + "feed":
        fail(f"the root is {root.tag}, not an Atom feed")
    feed = {
        "title": one(root, "title", "feed").text or "",
        "id": one(root, "id", "feed").text or "",
        "updated": date(root, "updated", "feed"),
        "self": link(root, "self", "feed"),
        "alternate": link(root, "alternate", "feed"),
        "entries": [],
    }
    for number, entry in enumerate(root.findall(ATOM + "entry"), 1):
        where = f"entry {number}"
        author = one(entry, "author", where)
        content = one(entry, "content", where)
        if content.get("type") != "html":
            fail(f"{where}: content of type {content.get('type')!r}, not html")
        if len(content):
            fail(f"{where}: the HTML is markup of the feed, not escaped text")
        feed["entries"].append({
            "title": one(entry, "title", where).text or "",
            "id": one(entry, "id", where).text or "",
            "link": link(entry, "alternate", where),
            "author": one(author, "name", where).text or "",
            "published": date(entry, "published", where),
            "updated": date(entry, "updated", where),
            "content": content.text or "",
        })
    print(json.dumps(feed))


main()
