#!/usr/bin/env python3
"""Checks that every project header a file includes belongs to its own
package or to a package its library declares in its CMakeLists.txt
(DEPS of pool_package / pool_library, or TEST_DEPS for the tests beside
it). The programs outside the packages (end-to-end tests, benchmarks,
fuzz targets) are held to the DEPS of their own targets; a header of
theirs to the targets of every file that includes it. Run from anywhere;
exits 1 and names each offending include."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_EXT = (".h", ".cpp", ".c")
CALL = re.compile(r"\b(pool_package|pool_library)\(\s*(\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def words(text):
    return re.sub(r"#[^\n]*", "", text).split()


def parse_args(rest):
    """DEPS and TEST_DEPS lists of one call."""
    lists = {"DEPS": [], "TEST_DEPS": [], "SOURCES": []}
    cur = None
    for w in words(rest):
        if w in lists:
            cur = w
        elif cur:
            lists[cur].append(w)
    return lists


def load_packages():
    """folder -> (library name, deps, test deps) for every package folder."""
    top = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    m = re.search(r"set\(POOL_DIRS(.*?)\)", top, re.S)
    folders = words(m.group(1))
    pkgs = {}
    for folder in folders:
        text = open(os.path.join(ROOT, folder, "CMakeLists.txt")).read()
        for call in CALL.finditer(text):
            a = parse_args(call.group(3))
            pkgs[folder] = (call.group(2), set(a["DEPS"]), set(a["TEST_DEPS"]))
            break
        else:
            # A plain add_library: its target_link_libraries are its deps.
            lib = re.search(r"add_library\(\s*(\w+)", text)
            if not lib:
                continue
            deps = set()
            for link in re.finditer(r"target_link_libraries\(\s*" + lib.group(1) + r"\b(.*?)\)",
                                    text, re.S):
                deps |= set(words(link.group(1))) - {"PUBLIC", "PRIVATE", "INTERFACE"}
            pkgs[folder] = (lib.group(1), deps, set())
    return pkgs


# Folders of programs that belong to no package, and the calls that make
# their targets: name first, then SOURCES (or the file <name>.cpp) and DEPS.
PROGRAM_DIRS = ["tests", "tests/tools", "bench", "fuzz"]
PROGRAM_CALL = re.compile(r"\b(pool_test|pool_fuzz|pool_bench|pool_ratio_bench)\(\s*(\w+)(.*?)\)",
                          re.S)
EXECUTABLE = re.compile(r"\badd_executable\(\s*(\w+)(.*?)\)", re.S)


def load_programs():
    """folder -> {source file name -> set of declared library names}."""
    progs = {}
    for folder in PROGRAM_DIRS:
        path = os.path.join(ROOT, folder, "CMakeLists.txt")
        if not os.path.exists(path):
            continue
        text = open(path).read()
        files = progs.setdefault(folder, {})
        for call in PROGRAM_CALL.finditer(text):
            a = parse_args(call.group(3))
            srcs = a["SOURCES"] or [call.group(2) + ".cpp"]
            for s in srcs:
                files.setdefault(os.path.basename(s), set()).update(a["DEPS"])
        for exe in EXECUTABLE.finditer(text):
            name = exe.group(1)
            srcs = [w for w in words(exe.group(2)) if w.endswith(SOURCE_EXT)]
            deps = set()
            for link in re.finditer(r"target_link_libraries\(\s*" + name + r"\b(.*?)\)", text, re.S):
                deps |= set(words(link.group(1))) - {"PUBLIC", "PRIVATE", "INTERFACE"}
            for s in srcs:
                files.setdefault(os.path.basename(s), set()).update(deps)
    return progs


def check_programs(pkgs, by_name, bad):
    """Adds to bad every include of a program file its target does not declare."""
    for folder, files in sorted(load_programs().items()):
        base = os.path.join(ROOT, folder)
        includes = {}
        for f in sorted(os.listdir(base)):
            if f.endswith(SOURCE_EXT) and os.path.isfile(os.path.join(base, f)):
                includes[f] = INCLUDE.findall(open(os.path.join(base, f), errors="replace").read())
        allowed = {}
        for f, deps in files.items():
            allowed[f] = {folder} | {by_name[d] for d in deps if d in by_name}
        # A header may include what every file of this folder that includes
        # it may.
        for f in includes:
            if f in allowed or not f.endswith(".h"):
                continue
            users = [u for u, incs in includes.items() if folder + "/" + f in incs and u in allowed]
            allowed[f] = set.intersection(*[allowed[u] for u in users]) if users else {folder}
        for f, incs in includes.items():
            if f not in allowed:
                continue  # built by no target of this folder
            for inc in incs:
                inc_folder = os.path.dirname(inc)
                if inc_folder not in pkgs or inc_folder in allowed[f]:
                    continue
                bad.append(f"{folder}/{f}: includes {inc}, but its target does not declare "
                           f"{pkgs[inc_folder][0]}")


def main():
    pkgs = load_packages()
    by_name = {name: folder for folder, (name, _, _) in pkgs.items()}
    bad = []
    check_programs(pkgs, by_name, bad)
    for folder, (name, deps, test_deps) in sorted(pkgs.items()):
        base = os.path.join(ROOT, folder)
        for f in sorted(os.listdir(base)):
            path = os.path.join(base, f)
            if not f.endswith(SOURCE_EXT) or not os.path.isfile(path):
                continue
            is_test = f.endswith(("_test.cpp", "_testutil.h", "_testing.h"))
            allowed = {folder} | {by_name[d] for d in deps if d in by_name}
            if is_test:
                allowed |= {by_name[d] for d in test_deps if d in by_name}
                allowed.add("tests/support")
            for inc in INCLUDE.findall(open(path, errors="replace").read()):
                inc_folder = os.path.dirname(inc)
                if inc_folder not in pkgs:
                    continue  # a header of no package (own folder, platform C headers)
                if inc_folder not in allowed:
                    bad.append(f"{folder}/{f}: includes {inc}, but {name} does not declare "
                               f"{pkgs[inc_folder][0]}")
    for line in bad:
        print(line)
    print(f"check-includes: {len(pkgs)} packages, {len(bad)} undeclared includes")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
