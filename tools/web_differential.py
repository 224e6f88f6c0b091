#!/usr/bin/env python3
"""The WebAssembly build's command-line tool against the native one: the same commands on the same
archives, each side in a folder of its own, give the same status, the same standard output and
standard error, and the same files byte for byte. The system's own error texts aside: emscripten's
C library words some of them differently, so a line that differs only after its last ": ", where
the native line ends in one of this system's error texts, counts as the same.

    tools/web_differential.py NATIVE_TOOL WEB_TOOL ARCHIVE...

WEB_TOOL is the druvisk.js that tools/build-web makes, run with node --no-experimental-fetch.
Prints one line per archive that differs, then 'N passed, N failed'.
"""
import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys
import tempfile

SYSTEM_TEXTS = {os.strerror(n) for n in range(1, 134)}


def commands(name, index):
    """The commands run on the archive, in one folder, in order: each sees what those before wrote."""
    lines = [
        ["--list", name, "x"],
        ["--list", "--json", name, "x"],
        [name, "x"],
        ["--flac", name, "f"],
        ["-c", name, "#0:1"],
        ["-q", "-c", name, "#1:1"],
        ["--pack=p.kwq", "--base=" + name, "--list", "@x"],
        ["--pack=p.kwq", "--base=" + name, "@x"],
        ["--pack=q.kwq", "@f"],
    ]
    if index % 3 == 0:
        lines += [["-n", name, "x", "#1"], ["-C", "out", "--name=d/%02d/t.wav", name]]
    if index % 5 == 0:  # the module has one thread: -j changes nothing in what it writes
        lines += [["-j", "4", "-C", "j", name, "x"], ["-j", "3", "--pack=j.kwq", "@x"]]
    if index % 10 == 0:
        lines += [["--pack=e.kwq", "--adpcm", "--quality=0", "@x"]]
    return lines


def expand(line, folder):
    """@x: the files the split wrote by that prefix, in order (as a shell's x*.wav gives them)."""
    out = []
    for arg in line:
        if arg.startswith("@"):
            out += sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, arg[1:] + "0*")))
        else:
            out.append(arg)
    return out


def files_under(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(root, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def same_text(native, web):
    if native == web:
        return True
    a = native.decode("utf-8", "replace").split("\n")
    b = web.decode("utf-8", "replace").split("\n")
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x == y:
            continue
        cut_x, cut_y = x.rfind(": "), y.rfind(": ")
        if cut_x < 0 or x[:cut_x] != y[:cut_y] or x[cut_x + 2 :] not in SYSTEM_TEXTS:
            return False
    return True


def run(tool, line, folder):
    return subprocess.run(tool + line, cwd=folder, capture_output=True, timeout=300)


def compare(native_tool, web_tool, archive, index):
    name = os.path.basename(archive)
    with tempfile.TemporaryDirectory() as native_dir, tempfile.TemporaryDirectory() as web_dir:
        for d in (native_dir, web_dir):
            shutil.copyfile(archive, os.path.join(d, name))
        for line in commands(name, index):
            line = expand(line, native_dir)
            n = run(native_tool, line, native_dir)
            w = run(web_tool, line, web_dir)
            what = f"{name}: druvisk {' '.join(line)}"
            if n.returncode != w.returncode:
                return f"{what}: status {n.returncode} native, {w.returncode} web: {w.stderr[-300:]!r}"
            if not same_text(n.stdout, w.stdout):
                return f"{what}: standard output differs"
            if not same_text(n.stderr, w.stderr):
                return f"{what}: standard error differs:\n{n.stderr!r}\n{w.stderr!r}"
            native_files, web_files = files_under(native_dir), files_under(web_dir)
            if native_files.keys() != web_files.keys():
                return f"{what}: files {sorted(native_files)} native, {sorted(web_files)} web"
            for f in native_files:
                if native_files[f] != web_files[f]:
                    return f"{what}: {f} differs"
    return None


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    native_tool = [os.path.abspath(sys.argv[1])]
    web_tool = ["node", "--no-experimental-fetch", os.path.abspath(sys.argv[2])]
    archives = [os.path.abspath(a) for a in sys.argv[3:]]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        futures = [pool.submit(compare, native_tool, web_tool, a, i) for i, a in enumerate(archives)]
        for f in futures:
            problem = f.result()
            if problem:
                failed += 1
                print(problem)
    print(f"{len(archives) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
