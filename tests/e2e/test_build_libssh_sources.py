"""scripts/build-libssh fetches Debian's libssh source through the machine's
own apt sources: its private deb-src entries are made from the configured
Debian entries (one-line and deb822 files), with the same mirrors, suites,
components and keys, and it stops with a clear message when there is none.
apt reads its sources from an APT_CONFIG made for each case."""
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT

SCRIPT = ROOT / "scripts" / "build-libssh"
RELEASE = next((line.split("=", 1)[1].strip().strip('"') for line in Path("/etc/os-release").read_text().splitlines()
                if line.startswith("VERSION_CODENAME=")), "")
KEY = "/usr/share/keyrings/debian-archive-keyring.gpg"

STOCK = {"debian.sources": f"""Types: deb
# a snapshot of the archive
URIs: http://deb.debian.org/debian
Suites: {RELEASE} {RELEASE}-updates
Components: main
Signed-By: {KEY}

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: {RELEASE}-security
Components: main
Signed-By: {KEY}
""",
         # Files apt itself does not read.
         "nodesource.sources.disabled": "Types: deb\nURIs: https://vendor.example/node\nSuites: nodistro\n"
                                        "Components: main\n"}
STOCK_OUT = f"""Types: deb-src
URIs: http://deb.debian.org/debian
Suites: {RELEASE} {RELEASE}-updates
Components: main
Signed-By: {KEY}

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: {RELEASE}-security
Components: main
Signed-By: {KEY}
"""

CASES = {
    "stock-deb822": ({}, STOCK, STOCK_OUT),
    "one-line-list": (
        {"sources.list": f"""# the local mirror
deb [arch=amd64 signed-by={KEY}] http://mirror.example/debian {RELEASE} main contrib
deb-src [signed-by={KEY}] http://mirror.example/debian {RELEASE} main contrib
deb http://mirror.example/debian-security {RELEASE}-security main   # security
"""}, {},
        f"""Types: deb-src
URIs: http://mirror.example/debian
Suites: {RELEASE}
Components: main contrib
Signed-By: {KEY}

Types: deb-src
URIs: http://mirror.example/debian-security
Suites: {RELEASE}-security
Components: main
"""),
    # Other releases, disabled entries and vendors' own keys are not Debian's
    # sources of this release.
    "others-left-out": (
        {"sources.list": "deb http://mirror.example/debian trixie main\n"},
        {"vendor.list": f"deb [signed-by=/etc/apt/keyrings/vendor.asc] https://vendor.example/debian {RELEASE} stable\n",
         "off.sources": f"Types: deb\nURIs: http://off.example/debian\nSuites: {RELEASE}\nComponents: main\n"
                        "Enabled: no\n",
         "mixed.sources": f"Types: deb\nURIs: http://mirror.example/debian\nSuites: trixie {RELEASE}-backports\n"
                          "Components: main\nArchitectures: amd64\n"},
        f"""Types: deb-src
URIs: http://mirror.example/debian
Suites: {RELEASE}-backports
Components: main
"""),
}


def apt_config(tmp_path, main_list, parts):
    (tmp_path / "parts").mkdir()
    if main_list:
        (tmp_path / "sources.list").write_text(main_list["sources.list"])
    for name, text in parts.items():
        (tmp_path / "parts" / name).write_text(text)
    conf = tmp_path / "apt.conf"
    conf.write_text(f'Dir::Etc::SourceList "{tmp_path}/sources.list";\n'
                    f'Dir::Etc::SourceParts "{tmp_path}/parts";\n')
    return conf


def sources(conf):
    return subprocess.run([SCRIPT, "--sources"], capture_output=True, text=True, timeout=60,
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "APT_CONFIG": str(conf)})


@pytest.mark.skipif(not RELEASE, reason="the system names no release code name")
@pytest.mark.parametrize("name", CASES)
def test_source_entries_follow_the_configured_debian_sources(tmp_path, name):
    main_list, parts, expected = CASES[name]
    r = sources(apt_config(tmp_path, main_list, parts))
    assert (r.returncode, r.stderr, r.stdout) == (0, "", expected)
    # apt itself reads what was made.
    private = tmp_path / "private"
    private.mkdir()
    (private / "debian-src.sources").write_text(r.stdout)
    check = subprocess.run(["apt-cache", "-o", "Dir::Etc::SourceList=/dev/null",
                            "-o", f"Dir::Etc::SourceParts={private}", "-o", f"Dir::State::Lists={tmp_path}/lists",
                            "-o", f"Dir::Cache={tmp_path}/cache", "-o", "Debug::NoLocking=1", "policy"],
                           capture_output=True, text=True)
    assert check.returncode == 0 and "E:" not in check.stderr, check.stderr


@pytest.mark.skipif(not RELEASE, reason="the system names no release code name")
def test_no_debian_entry_is_a_clear_error(tmp_path):
    conf = apt_config(tmp_path, {"sources.list": "# nothing here\n"},
                      {"vendor.sources": "Types: deb\nURIs: https://vendor.example/node\nSuites: nodistro\n"
                                         "Components: main\n"})
    r = sources(conf)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("build-libssh: no Debian source entry can be made: apt's sources "
                               f"({tmp_path}/sources.list, {tmp_path}/parts/*.list, {tmp_path}/parts/*.sources) "
                               f"hold no enabled 'deb' entry for {RELEASE}"), r.stderr
