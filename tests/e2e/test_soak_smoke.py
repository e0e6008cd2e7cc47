"""A short run of the load and soak suite (bench/soak/soak.py --smoke)
against the built binaries: one cycle of a jump wave under tight limits,
concurrent enrollments on one connection and the AI proxy saturated, with the
counts checked to come back to zero. With a sanitizer build the idle relay is
then checked for leaked memory. The suite's own checks are the assertions; its
figures are kept in the JSON it writes."""
import json
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT, clean_env

SOAK = ROOT / "bench" / "soak" / "soak.py"
NEEDED = [BUILD / "quillstream-relay", BUILD / "bench" / "soak" / "soak_driver",
          BUILD / "tools" / "test-machine" / "test-machine", BUILD / "bench" / "aiproxy" / "aiproxy_bench_upstream"]


def test_soak_smoke_run_keeps_every_count_exact(tmp_path):
    missing = [str(p) for p in NEEDED if not p.exists()]
    if missing or not shutil.which("wrk"):
        pytest.skip(f"not built or not installed: {missing or 'wrk'}")
    out = tmp_path / "soak.json"
    leak_check = (BUILD / "bench" / "soak" / "soak_lsan_trigger.so").exists()
    r = subprocess.run([sys.executable, SOAK, "--smoke", "--build", BUILD, "--json", out]
                       + (["--leak-check"] if leak_check else []), capture_output=True,
                       text=True, timeout=600, env=clean_env())
    figures = json.loads(out.read_text())
    summary = figures["summary"]
    assert summary["problems"] == [], r.stdout + r.stderr
    assert r.returncode == 0, r.stdout + r.stderr
    # Both waves were cut by a limit, and exactly as far as the limits allow.
    waves = figures["waves"]
    assert [w["sources"] for w in waves] == [4, 8]
    for w in waves:
        assert w["refused"].keys() == {"4"}
        assert w["accepted"] == w["expected_admitted"]
    assert waves[0]["expected_admitted"] == 4 * 6  # per address
    assert waves[1]["expected_admitted"] == 40  # overall
    # Every count came back: the probes found only themselves.
    assert [p["admit"] for p in figures["probes"]] == [[1, 1, 1]] * 2
    assert summary["limits_at_end"] == {"active": 0, "addresses": 0}
    assert summary["forwards_opened"] == summary["forwards_closed"]
    # The second enrollment burst on the connection came from its cache.
    assert figures["enroll"][0]["burst2_exchanges"] == [0, 0]
    assert figures["ai"][0]["busy_503"] > 0
    assert summary["inflight_at_end"] == 0
    if leak_check:
        assert figures["leak_check"]["verdict"] == "no leaks", figures["leak_check"]["report"]
