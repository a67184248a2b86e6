#!/usr/bin/env python3
"""Prints the packages of a minimal Debian root in which the given .deb files can be installed: the
Essential packages, apt, and everything the .deb files depend on, followed recursively (Pre-Depends and
Depends). Dependencies are resolved against the packages installed on this machine, whose files then
make up the root: an alternative that is not installed here is passed over, a virtual package takes an
installed provider. A dependency nothing installed here satisfies is an error (exit status 1).

Usage: root-packages.py PACKAGE.deb...    (prints one package name per line, with its architecture)
"""
import re
import subprocess
import sys

FIELDS = ["Package", "Architecture", "Status", "Essential", "Provides", "Pre-Depends", "Depends"]


def installed_packages():
    # Only this machine's own architecture: with a foreign one added (the arm64 cross build), a library is
    # installed once per architecture, and the root must take the native one.
    native = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()
    out = subprocess.run(
        ["dpkg-query", "-W", "-f", "\t".join("${%s}" % f for f in FIELDS) + "\n"],
        check=True, capture_output=True, text=True).stdout
    packages, providers = {}, {}
    for line in out.splitlines():
        row = dict(zip(FIELDS, line.split("\t")))
        if not row["Status"].endswith(" installed") or row["Architecture"] not in (native, "all"):
            continue
        name = row["Package"]
        packages[name] = row
        for provided in relation_names(row["Provides"]):
            providers.setdefault(provided, []).append(name)
    return packages, providers


def relation_names(field):
    """The package names of a Provides-like field, without versions or architecture qualifiers."""
    return [re.split(r"[\s(:]", item.strip(), maxsplit=1)[0] for item in field.split(",") if item.strip()]


def relations(field):
    """Each relation of a Depends-like field as its list of alternative package names."""
    return [relation_names(rel.replace("|", ",")) for rel in field.split(",") if rel.strip()]


def resolve(alternatives, packages, providers):
    for name in alternatives:
        if name in packages:
            return name
    for name in alternatives:
        for provider in providers.get(name, []):
            if provider in packages:
                return provider
    return None


def main(debs):
    packages, providers = installed_packages()
    wanted = [name for name, row in packages.items() if row["Essential"] == "yes"] + ["apt"]
    missing = []
    pending = []
    for deb in debs:
        control = subprocess.run(["dpkg-deb", "-f", deb, "Pre-Depends", "Depends"], check=True,
                                 capture_output=True, text=True).stdout
        fields = dict(re.findall(r"^([\w-]+): (.*)$", control, re.M))
        pending += [(deb, rel) for key in ("Pre-Depends", "Depends") for rel in relations(fields.get(key, ""))]
    pending += [("root", [name]) for name in wanted]
    chosen = set()
    while pending:
        who, alternatives = pending.pop()
        name = resolve(alternatives, packages, providers)
        if name is None:
            missing.append("%s needs %s" % (who, " | ".join(alternatives)))
            continue
        if name in chosen:
            continue
        chosen.add(name)
        row = packages[name]
        pending += [(name, rel) for key in ("Pre-Depends", "Depends") for rel in relations(row[key])]
    if missing:
        print("not installed on this machine:\n  " + "\n  ".join(sorted(set(missing))), file=sys.stderr)
        return 1
    for name in sorted(chosen):
        arch = packages[name]["Architecture"]
        print(name if arch == "all" else "%s:%s" % (name, arch))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
