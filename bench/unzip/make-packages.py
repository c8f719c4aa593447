#!/usr/bin/env python3
"""Generates the three benchmark packages, byte for byte the same on every run.

  client.zip  a client-like install tree: a few large binaries of mixed compressibility,
              media (incompressible), many small resources, text and JSON;
              about 250 MB in about 1500 files and 200 folders
  p1.zip      the same kind of tree cut to the size of the real client package: exactly
              249000000 bytes in 1543 files and 200 folders (an archive of about 183 MB)
  small.zip   20000 files of 1-4 KB in 100 folders
  mixed.zip   the same 20000 files with their folders interleaved: file 0 of every folder,
              then file 1 of every folder, and so on, as packages zipped from unsorted lists
              come out
  onefile.zip one file of 1 GiB, alternating 1 MiB blocks of random bytes and text

Every tree is written with a fixed seed and a fixed modification time, then zipped by
Info-ZIP zip at level 6 from a sorted list of its folders and files (what zip -r -6
stores, in a stable order; mixed.zip lists its folders first and then its files interleaved).

usage: make-packages.py OUTDIR [client|p1|small|mixed|onefile ...]
"""

import os
import random
import shutil
import subprocess
import sys

MTIME = 1767225600  # 2026-01-01 00:00:00 UTC
MiB = 1 << 20

SYLLABLES = ["ka", "ro", "mi", "ten", "sa", "lo", "vex", "qu", "an", "dor", "el", "is",
             "tra", "po", "nu", "hy", "ve", "ne", "zo", "ul", "ber", "ith", "mon", "ca"]


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        rng = self.rng
        # A vocabulary of pseudo-words; text is drawn from it with a skewed distribution so that
        # it compresses like real prose or source (about 3:1 under deflate).
        self.words = sorted({"".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))
                             for _ in range(6000)})
        self.weights = [1.0 / (i + 1) for i in range(len(self.words))]
        self.text_pool = self._make_text(8 * MiB)
        # Byte translation for "machine code": random bytes folded onto a skewed alphabet (one
        # very common byte, a few common ones, a long tail) give about 5 bits of entropy per byte.
        skew = [0] * 64 + [1 + i // 8 for i in range(120)] + [16 + i for i in range(72)]
        self.code_table = bytes(skew)

    def _make_text(self, size):
        rng = self.rng
        out = []
        total = 0
        while total < size:
            words = rng.choices(self.words, self.weights, k=12)
            line = " ".join(words) + (".\n" if rng.random() < 0.3 else ", ")
            out.append(line)
            total += len(line)
        return "".join(out).encode()[:size]

    def random_bytes(self, size):
        return self.rng.randbytes(size)

    def text(self, size):
        """Text of `size` bytes: a slice of the pool at a random place."""
        out = bytearray()
        while len(out) < size:
            start = self.rng.randrange(len(self.text_pool) - 4096)
            out += self.text_pool[start:start + min(size - len(out), 256 * 1024)]
        return bytes(out[:size])

    def json(self, size):
        rng = self.rng
        parts = ["{\n"]
        total = 2
        n = 0
        while total < size:
            key = rng.choice(self.words)
            if rng.random() < 0.5:
                value = '"%s"' % " ".join(rng.choices(self.words, self.weights, k=rng.randint(1, 6)))
            else:
                value = str(rng.randint(0, 1 << 20))
            item = '    "%s_%d": %s,\n' % (key, n, value)
            parts.append(item)
            total += len(item)
            n += 1
        parts.append('    "end": true\n}\n')
        return "".join(parts).encode()[:size]

    def code(self, size):
        """Binary-like data: skewed bytes, repeats of recent stretches, runs of zeros, some random
        and some text; deflate shrinks it to roughly half."""
        rng = self.rng
        out = bytearray()
        while len(out) < size:
            kind = rng.random()
            if kind < 0.45:
                out += rng.randbytes(rng.randint(256, 16 * 1024)).translate(self.code_table)
            elif kind < 0.75 and len(out) > 32768:
                length = rng.randint(64, 4096)
                start = len(out) - rng.randint(length, 30000)
                out += out[start:start + length]
            elif kind < 0.85:
                out += bytes(rng.randint(64, 4096))
            elif kind < 0.95:
                out += rng.randbytes(rng.randint(256, 8192))
            else:
                out += self.text(rng.randint(256, 16 * 1024))
        return bytes(out[:size])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_client(g, root, languages=40, program_size=38 * MiB):
    rng = g.rng
    # Large binaries at the top level and in bin/.
    write(f"{root}/hollyvane.exe", g.code(program_size))
    write(f"{root}/uninstall.exe", g.code(2 * MiB))
    for name, size in [("core.dll", 24), ("render.dll", 18), ("codec.dll", 14), ("net.dll", 8),
                       ("Qt5Core.dll", 6), ("Qt5Gui.dll", 7), ("Qt5Widgets.dll", 5), ("Qt5Network.dll", 2)]:
        write(f"{root}/bin/{name}", g.code(size * MiB))
    # A packed resource archive: already compressed, so incompressible.
    write(f"{root}/data/resources.pak", g.random_bytes(20 * MiB))
    write(f"{root}/data/fonts.pak", g.code(6 * MiB))
    # Media: random data, as compressed audio and video are.
    for i in range(40):
        ext = rng.choice(["mp4", "ogg", "webm", "jpg"])
        write(f"{root}/media/{rng.choice(['intro', 'sounds', 'video', 'backdrops'])}/clip{i:03d}.{ext}",
              g.random_bytes(rng.randint(256 * 1024, 2 * MiB)))
    # Plugins: 30 folders, each a dll, a manifest and a few resources.
    for p in range(30):
        base = f"{root}/plugins/plugin{p:02d}"
        write(f"{base}/plugin{p:02d}.dll", g.code(rng.randint(200 * 1024, 1500 * 1024)))
        write(f"{base}/manifest.json", g.json(rng.randint(500, 4000)))
        for r in range(rng.randint(2, 6)):
            write(f"{base}/res/r{r}.png", g.random_bytes(rng.randint(1024, 48 * 1024)))
    # Translations: 40 languages, each with its own folder of strings and help text.
    for lang in range(languages):
        base = f"{root}/locale/l{lang:02d}"
        write(f"{base}/strings.json", g.json(rng.randint(20 * 1024, 120 * 1024)))
        write(f"{base}/help/index.html", g.text(rng.randint(10 * 1024, 80 * 1024)))
        write(f"{base}/help/faq.txt", g.text(rng.randint(2 * 1024, 30 * 1024)))
    # Themes: icons and style sheets spread over nested folders; the bulk of the file count.
    themes = ["light", "dark", "classic", "contrast"]
    sections = ["toolbar", "menu", "dialogs", "status", "chat", "files", "devices", "settings",
                "session", "remote", "clipboard", "audio"]
    for theme in themes:
        for section in sections:
            base = f"{root}/resources/{theme}/{section}"
            for i in range(rng.randint(15, 27)):
                if rng.random() < 0.7:
                    write(f"{base}/icon{i:02d}.png", g.random_bytes(rng.randint(300, 12 * 1024)))
                else:
                    write(f"{base}/icon{i:02d}.svg", g.text(rng.randint(500, 16 * 1024)))
            write(f"{base}/style.qss", g.text(rng.randint(1024, 20 * 1024)))
            for scale in (2, 3):
                write(f"{base}/icon@{scale}x.png", g.random_bytes(rng.randint(2 * 1024, 40 * 1024)))
    # Configuration, licences, empty folders and empty files.
    for i in range(20):
        write(f"{root}/config/defaults{i:02d}.json", g.json(rng.randint(200, 8000)))
    write(f"{root}/LICENSE.txt", g.text(40 * 1024))
    write(f"{root}/logs/.keep", b"")
    for name in ["cache", "crash", "update/staging"]:
        os.makedirs(f"{root}/{name}", exist_ok=True)


P1_BYTES = 249000000
P1_FILES = 1543


def tree_size(root):
    files = size = 0
    for folder, _dirs, names in os.walk(root):
        for name in names:
            files += 1
            size += os.path.getsize(os.path.join(folder, name))
    return files, size


def make_p1(g, root):
    """The client tree with 36 languages (200 folders), cut to 1543 files by leaving out the
    last icons of the themes, and the program itself sized so that the tree holds exactly
    P1_BYTES."""
    make_client(g, root, languages=36, program_size=0)
    files, _ = tree_size(root)
    icons = sorted(os.path.join(folder, name) for folder, _dirs, names in os.walk(f"{root}/resources")
                   for name in names if name.startswith("icon") and "@" not in name)
    assert files >= P1_FILES
    for path in icons[len(icons) - (files - P1_FILES):]:
        os.remove(path)
    _, size = tree_size(root)
    write(f"{root}/hollyvane.exe", g.code(P1_BYTES - size))


def make_small(g, root):
    rng = g.rng
    for d in range(100):
        for i in range(200):
            size = rng.randint(1024, 4096)
            kind = rng.random()
            if kind < 0.5:
                data, ext = g.text(size), "txt"
            elif kind < 0.8:
                data, ext = g.json(size), "json"
            else:
                data, ext = g.random_bytes(size), "bin"
            write(f"{root}/d{d:03d}/f{i:03d}.{ext}", data)


def make_onefile(g, root):
    os.makedirs(root, exist_ok=True)
    with open(f"{root}/big.bin", "wb") as f:
        for block in range(1024):
            f.write(g.random_bytes(MiB) if block % 2 == 0 else g.text(MiB))


def interleaved(root, entries):
    """Folders first, then the files: the first file of every folder, the second of every
    folder, and so on."""
    folders = [e for e in entries if os.path.isdir(os.path.join(root, e))]
    by_folder = {}
    for e in entries:
        if e not in folders:
            by_folder.setdefault(os.path.dirname(e), []).append(e)
    columns = [by_folder[k] for k in sorted(by_folder)]
    files = [c[i] for i in range(max(len(c) for c in columns)) for c in columns if i < len(c)]
    return folders + files


# name: (generator, seed, order of the entries)
PACKAGES = {"client": (make_client, 1, None), "p1": (make_p1, 4, None), "small": (make_small, 2, None),
            "mixed": (make_small, 2, interleaved), "onefile": (make_onefile, 3, None)}


def zip_tree(root, package, order=None):
    entries = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            entries.append(os.path.relpath(os.path.join(folder, name), root))
    entries.sort()
    # Times last: reading a folder would move its access time, which zip stores.
    for entry in entries:
        os.utime(os.path.join(root, entry), (MTIME, MTIME))
    if os.path.exists(package):
        os.remove(package)
    if order is not None:
        entries = order(root, entries)
    listing = "".join(e + "\n" for e in entries).encode()
    subprocess.run(["zip", "-6", "-q", "-@", os.path.abspath(package)], cwd=root, input=listing, check=True)
    return len(entries)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    outdir = sys.argv[1]
    names = sys.argv[2:] or list(PACKAGES)
    os.makedirs(outdir, exist_ok=True)
    for name in names:
        make, seed, order = PACKAGES[name]
        root = os.path.join(outdir, name + ".tree")
        shutil.rmtree(root, ignore_errors=True)
        make(Generator(seed), root)
        count = zip_tree(root, os.path.join(outdir, name + ".zip"), order)
        shutil.rmtree(root)
        size = os.path.getsize(os.path.join(outdir, name + ".zip"))
        print(f"{name}.zip: {count} entries, {size / MiB:.1f} MiB")


if __name__ == "__main__":
    main()
