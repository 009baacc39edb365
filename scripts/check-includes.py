#!/usr/bin/env python3
"""Checks that the dependencies each CMakeLists.txt declares are the ones
its files use, no more and no less.

Packages (the folders of POOL_DIRS in the root list) declare PUBLIC and
PRIVATE dependencies (pool_package / pool_library, or the sections of
target_link_libraries of a plain add_library) and TEST_DEPS for the tests
beside them. For every file of a package:
  - a header of another package, or of a third-party library, that it
    includes must be declared: PUBLIC or PRIVATE for the package's own
    files, PUBLIC or TEST_DEPS for its tests;
  - a public header (one that a file outside the package includes, and
    every header of the package such a header includes) may include only
    what is PUBLIC, since whoever includes it needs that too;
  - a declared dependency must be used: PRIVATE by some file of the
    package, PUBLIC by some public header (else it is PRIVATE), TEST_DEPS
    by some test.
The programs outside the packages (end-to-end tests, benchmarks, fuzz
targets, heightprobe) are held to the DEPS of their own targets; a header
of theirs to the targets of every file that includes it.

A package folder without its CMakeLists.txt or without a target, an
include of a project folder that is no package, an include of a file that
does not exist and a dependency of unknown name are errors too. Run from
anywhere, with the tree to check as the argument (default: this one);
exits 1 and names each fault."""
import os
import re
import sys

# The tree to check: the one this script lives in, or the folder given.
ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else \
    os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_EXT = (".h", ".cpp", ".c")
TEST_FILE = ("_test.cpp", "_test.c", "_testutil.h", "_testing.h")
LIB_CALL = re.compile(r"\b(pool_package|pool_library)\(\s*(\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)
# Top folders whose headers are the project's own.
PROJECT_TOPS = ("internal/", "cmd/", "platform/", "prismix/", "tests/", "bench/", "fuzz/")

# Third-party headers and the imported targets that provide them (any one).
THIRD_PARTY = [
    ("hiredis/", {"PkgConfig::HIREDIS"}),
    ("mysql.h", {"PkgConfig::MARIADB"}),
    ("mysqld_error.h", {"PkgConfig::MARIADB"}),
    ("errmsg.h", {"PkgConfig::MARIADB"}),
    ("mariadb/", {"PkgConfig::MARIADB"}),
    ("curl/", {"PkgConfig::CURL"}),
    ("sqlite3.h", {"PkgConfig::SQLITE3"}),
    ("czmq.h", {"PkgConfig::CZMQ"}),
    ("zmq.h", {"PkgConfig::ZMQ"}),
    ("openssl/ssl.h", {"OpenSSL::SSL"}),
    ("openssl/", {"OpenSSL::Crypto", "OpenSSL::SSL"}),
    ("zlib.h", {"ZLIB::ZLIB"}),
    ("gmp.h", {"PkgConfig::GMP"}),
    ("nlohmann/", {"nlohmann_json::nlohmann_json"}),
]
KNOWN_TARGETS = set().union(*(t for _, t in THIRD_PARTY))
# Targets used for what they link, not for a header of their own.
LINK_ONLY = {"Threads::Threads", "GTest::gtest", "GTest::gtest_main", "GTest::gmock",
             "benchmark::benchmark", "benchmark::benchmark_main", "nexa_coin", "alph_coin"}


def words(text):
    return re.sub(r"#[^\n]*", "", text).split()


def read(path):
    return open(path, errors="replace").read()


def third_party(inc):
    """The targets that provide a system header, or None for one of the
    platform (the C and C++ libraries, POSIX, GoogleTest, Google Benchmark)."""
    for prefix, targets in THIRD_PARTY:
        if inc == prefix or (prefix.endswith("/") and inc.startswith(prefix)):
            return targets
    return None


def parse_lists(rest, keys):
    lists = {k: [] for k in keys}
    cur = None
    for w in words(rest):
        if w in lists:
            cur = w
        elif cur:
            lists[cur].append(w)
    return lists


class Package:
    def __init__(self, folder, name, public, private, test_deps):
        self.folder, self.name = folder, name
        self.public, self.private, self.test_deps = set(public), set(private), set(test_deps)


def plain_library(folder, text, bad):
    """A package made by add_library: its target_link_libraries sections."""
    lib = re.search(r"add_library\(\s*(\w+)", text)
    if not lib:
        return None
    name = lib.group(1)
    public, private = set(), set()
    for link in re.finditer(r"target_link_libraries\(\s*" + name + r"\b(.*?)\)", text, re.S):
        lists = parse_lists(link.group(1), ("PUBLIC", "PRIVATE", "INTERFACE"))
        public |= set(lists["PUBLIC"]) | set(lists["INTERFACE"])
        private |= set(lists["PRIVATE"])
        if words(link.group(1)) and not any(lists.values()):
            bad.append(f"{folder}/CMakeLists.txt: target_link_libraries({name} ...) names no "
                       f"PUBLIC, PRIVATE or INTERFACE")
    return Package(folder, name, public, private, [])


def load_packages(bad):
    """folder -> Package for every folder of POOL_DIRS; the folders that
    hold programs only, as the second value."""
    top = read(os.path.join(ROOT, "CMakeLists.txt"))
    m = re.search(r"set\(POOL_DIRS(.*?)\)", top, re.S)
    pkgs, program_dirs = {}, []
    for folder in words(m.group(1)):
        path = os.path.join(ROOT, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            bad.append(f"{folder}: package folder without a CMakeLists.txt")
            continue
        text = read(path)
        call = LIB_CALL.search(text)
        if call:
            lists = parse_lists(call.group(3), ("SOURCES", "PUBLIC", "PRIVATE", "TEST_DEPS", "DEPS"))
            if lists["DEPS"]:
                bad.append(f"{folder}/CMakeLists.txt: {call.group(1)}({call.group(2)}) has DEPS; "
                           f"declare them PUBLIC or PRIVATE")
            pkg = Package(folder, call.group(2), lists["PUBLIC"], lists["PRIVATE"],
                          lists["TEST_DEPS"])
            for test in PROGRAM_CALL.finditer(text):
                pkg.test_deps |= set(parse_lists(test.group(3), ("DEPS",))["DEPS"]) - {pkg.name}
            pkgs[folder] = pkg
            continue
        pkg = plain_library(folder, text, bad)
        if pkg:
            # Its tests are programs of their own in the same list.
            for test in PROGRAM_CALL.finditer(text):
                pkg.test_deps |= set(parse_lists(test.group(3), ("DEPS",))["DEPS"]) - {pkg.name}
            pkgs[folder] = pkg
        elif EXECUTABLE.search(text):
            program_dirs.append(folder)
        else:
            bad.append(f"{folder}/CMakeLists.txt: makes no library and no program")
    return pkgs, program_dirs


# Folders of programs that belong to no package (besides the package folders
# that hold programs only), the list files that make their targets, and the
# calls that do: name first, then SOURCES (or the file <name>.cpp) and DEPS.
PROGRAM_LISTS = [("tests", "tests/CMakeLists.txt"), ("tests/tools", "tests/tools/CMakeLists.txt"),
                 ("bench", "bench/CMakeLists.txt"), ("fuzz", "fuzz/CMakeLists.txt"),
                 ("", "heightprobe.cmake"), ("tests/tools", "heightprobe.cmake")]
PROGRAM_CALL = re.compile(r"\b(pool_test|pool_fuzz|pool_bench|pool_ratio_bench)\(\s*(\w+)(.*?)\)",
                          re.S)
EXECUTABLE = re.compile(r"\badd_executable\(\s*(\w+)(.*?)\)", re.S)


def source_names(text):
    return [w for w in words(text) if w.endswith(SOURCE_EXT)]


def load_programs(program_dirs, targets=None):
    """folder -> {file name -> set of declared target names}; appends to
    targets (name, folder, source paths, deps) for each program."""
    lists = PROGRAM_LISTS + [(d, d + "/CMakeLists.txt") for d in program_dirs]
    progs = {}
    targets = [] if targets is None else targets
    for folder, listfile in lists:
        path = os.path.join(ROOT, listfile)
        if not os.path.exists(path):
            continue
        text = read(path)
        files = progs.setdefault(folder, {})

        here = os.path.dirname(listfile)

        def add(src, deps):
            if src.startswith("${PROJECT_SOURCE_DIR}/"):
                src = src[len("${PROJECT_SOURCE_DIR}/"):]
            else:
                src = os.path.join(here, src.replace("${CMAKE_CURRENT_SOURCE_DIR}/", ""))
            if os.path.dirname(src) == folder:
                files.setdefault(os.path.basename(src), set()).update(deps)
                return [src]
            return []

        for call in PROGRAM_CALL.finditer(text):
            a = parse_lists(call.group(3), ("SOURCES", "DEPS", "LABELS", "TIMEOUT"))
            srcs = [p for s in a["SOURCES"] or [call.group(2) + ".cpp"] for p in add(s, a["DEPS"])]
            if srcs:
                targets.append((call.group(2), folder, srcs, set(a["DEPS"])))
        for exe in EXECUTABLE.finditer(text):
            name = exe.group(1)
            deps = set()
            for link in re.finditer(r"target_link_libraries\(\s*" + name + r"\b(.*?)\)", text, re.S):
                deps |= set(words(link.group(1))) - {"PUBLIC", "PRIVATE", "INTERFACE"}
            srcs = [p for s in source_names(exe.group(2)) for p in add(s, deps)]
            if srcs:
                targets.append((name, folder, srcs, deps))
    return progs


def file_includes(path):
    text = read(path)
    return INCLUDE.findall(text), SYSTEM_INCLUDE.findall(text)


def sources_of(folder):
    base = os.path.join(ROOT, folder)
    return sorted(f for f in os.listdir(base)
                  if f.endswith(SOURCE_EXT) and os.path.isfile(os.path.join(base, f)))


class Checker:
    def __init__(self, pkgs, bad):
        self.pkgs, self.bad = pkgs, bad
        self.by_name = {p.name: p for p in pkgs.values()}

    def project_folder(self, where, inc):
        """The package folder of a project include; None for a header of the
        includer's own folder or of no project folder. Reports an include
        of a missing file or of a folder that is no package."""
        folder = os.path.dirname(inc)
        if not os.path.isfile(os.path.join(ROOT, inc)):
            if folder == "" and os.path.isfile(os.path.join(ROOT, os.path.dirname(where), inc)):
                return None
            self.bad.append(f"{where}: includes {inc}, which does not exist")
            return None
        if folder in self.pkgs:
            return folder
        if inc.startswith(PROJECT_TOPS) and folder != os.path.dirname(where):
            self.bad.append(f"{where}: includes {inc}, but {folder} is no package")
        return None

    def check_unknown(self, where, deps):
        for d in sorted(deps):
            if d not in self.by_name and d not in KNOWN_TARGETS and d not in LINK_ONLY:
                self.bad.append(f"{where}: declares {d}, which is no package and no known library")

    def public_headers(self, pkg, all_includes):
        """Headers of pkg that a file outside it includes, and the headers
        of pkg those include."""
        prefix = pkg.folder + "/"
        seen = set()
        todo = [inc for f, (incs, _) in all_includes.items() if not f.startswith(prefix)
                for inc in incs if os.path.dirname(inc) == pkg.folder]
        while todo:
            h = todo.pop()
            if h in seen or h not in all_includes:
                continue
            seen.add(h)
            todo += [i for i in all_includes[h][0] if os.path.dirname(i) == pkg.folder]
        return seen

    def check_package(self, pkg, all_includes):
        where = f"{pkg.folder}/CMakeLists.txt"
        self.check_unknown(where, pkg.public | pkg.private | pkg.test_deps)
        public = self.public_headers(pkg, all_includes)
        used, used_public, used_test = set(), set(), set()
        for f in sources_of(pkg.folder):
            path = f"{pkg.folder}/{f}"
            is_test = f.endswith(TEST_FILE)
            is_public = path in public and not is_test
            allowed = pkg.public | (pkg.test_deps | {"testsupport"} if is_test else pkg.private)
            incs, sys_incs = all_includes[path]
            needs = []  # (what, targets any of which declares it)
            for inc in incs:
                q = self.project_folder(path, inc)
                if q and q != pkg.folder:
                    needs.append((inc, {self.pkgs[q].name}))
            for inc in sys_incs:
                t = third_party(inc)
                if t:
                    needs.append((f"<{inc}>", t))
            for what, targets in needs:
                (used_test if is_test else used).update(targets)
                if is_public:
                    used_public.update(targets)
                if not targets & allowed:
                    self.bad.append(f"{path}: includes {what}, but {pkg.name} does not declare "
                                    f"{' or '.join(sorted(targets))}"
                                    f"{' in TEST_DEPS' if is_test else ''}")
                elif is_public and not targets & pkg.public:
                    self.bad.append(f"{path}: a public header of {pkg.name}, includes {what}, "
                                    f"so {' or '.join(sorted(targets))} must be PUBLIC")
        for d in sorted(pkg.public | pkg.private):
            if d in LINK_ONLY:
                continue
            if d not in used:
                self.bad.append(f"{where}: {pkg.name} declares {d}, but none of its files "
                                f"includes it")
            elif d in pkg.public and d not in used_public:
                self.bad.append(f"{where}: {d} is PUBLIC, but no public header of {pkg.name} "
                                f"includes it: make it PRIVATE")
        for d in sorted(pkg.test_deps - LINK_ONLY):
            if d not in used_test:
                self.bad.append(f"{where}: TEST_DEPS of {pkg.name} name {d}, but no test "
                                f"includes it")

    def check_programs(self, progs, all_includes):
        """Every include of a program file is declared by its target."""
        for folder, files in sorted(progs.items()):
            for f, deps in files.items():
                self.check_unknown(f"{folder or '.'}: targets of {f}", deps)
            includes = {f: all_includes[os.path.join(folder, f)] for f in sources_of(folder or ".")
                        if os.path.join(folder, f) in all_includes}
            allowed = {}
            for f, deps in files.items():
                allowed[f] = set(deps)
            # A header may include what every file of this folder that
            # includes it may.
            for f in includes:
                if f in allowed or not f.endswith(".h"):
                    continue
                users = [u for u, (incs, _) in includes.items()
                         if os.path.join(folder, f) in incs and u in allowed]
                allowed[f] = set.intersection(*[allowed[u] for u in users]) if users else set()
            for f, (incs, sys_incs) in sorted(includes.items()):
                if f not in allowed:
                    continue  # built by no target of this folder
                path = os.path.join(folder, f)
                for inc in incs:
                    q = self.project_folder(path, inc)
                    if q and q != folder and self.pkgs[q].name not in allowed[f]:
                        self.bad.append(f"{path}: includes {inc}, but its target does not "
                                        f"declare {self.pkgs[q].name}")
                for inc in sys_incs:
                    t = third_party(inc)
                    if t and not t & allowed[f]:
                        self.bad.append(f"{path}: includes <{inc}>, but its target does not "
                                        f"declare {' or '.join(sorted(t))}")


    def check_program_targets(self, targets, all_includes):
        """Every declared dependency of a program is included by one of its
        files (or a header of its folder that they include)."""
        for name, folder, srcs, deps in targets:
            used, todo, seen = set(), list(srcs), set()
            while todo:
                path = todo.pop()
                if path in seen or path not in all_includes:
                    continue
                seen.add(path)
                incs, sys_incs = all_includes[path]
                for inc in incs:
                    q = os.path.dirname(inc)
                    if q in self.pkgs and q != folder:
                        used.add(self.pkgs[q].name)
                    elif q == folder:
                        todo.append(inc)
                for inc in sys_incs:
                    used |= third_party(inc) or set()
            for d in sorted(deps - used - LINK_ONLY):
                if d in self.by_name or d in KNOWN_TARGETS:
                    self.bad.append(f"{folder or '.'}: {name} declares {d}, but none of its "
                                    f"files includes it")


def all_project_includes(folders):
    out = {}
    for folder in folders:
        for f in sources_of(folder or "."):
            path = os.path.join(folder, f)
            out[path] = file_includes(os.path.join(ROOT, path))
    return out


def main():
    bad = []
    pkgs, program_dirs = load_packages(bad)
    targets = []
    progs = load_programs(program_dirs, targets)
    checker = Checker(pkgs, bad)
    all_includes = all_project_includes(set(pkgs) | set(progs))
    checker.check_programs(progs, all_includes)
    checker.check_program_targets(targets, all_includes)
    for folder in sorted(pkgs):
        checker.check_package(pkgs[folder], all_includes)
    for line in bad:
        print(line)
    print(f"check-includes: {len(pkgs)} packages, {len(bad)} faults")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
