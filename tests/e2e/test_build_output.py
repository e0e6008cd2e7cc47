"""scripts/build-release, which scripts/run and scripts/demo build with: quiet
when the build works, the build's whole output when it fails (before, a
broken build printed nothing and exited 1)."""
import subprocess

import pytest

from conftest import ROOT, clean_env

BUILD_RELEASE = ROOT / "scripts" / "build-release"
pytestmark = pytest.mark.release_build


@pytest.mark.parametrize("target, status, shown", [
    ("quillstream-relay", 0, None),
    # ninja's own error, as a compiler's error would be shown.
    ("no-such-target", 1, "ninja: error: unknown target 'no-such-target'"),
], ids=["works-quietly", "failure-shows-the-output"])
def test_build_output(target, status, shown):
    r = subprocess.run([BUILD_RELEASE, target], capture_output=True, text=True, timeout=1800, env=clean_env())
    assert (r.returncode, r.stdout) == (status, ""), r.stderr
    if shown is None:
        assert r.stderr == ""
    else:
        assert shown in r.stderr
        assert "-- Build files have been written to: " in r.stderr  # the configure step's output too
        assert r.stderr.endswith("scripts/build-release: the build failed (build/release)\n")
