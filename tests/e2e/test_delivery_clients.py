"""The delivery paths driven by the real OpenSSH clients over stdio: `sftp -D`
runs the SFTP server directly, and `scp -S` runs a stand-in for ssh that
starts the helper with the remote command. No SSH server is involved, so
these check the protocols themselves against the clients users have."""
import os
import stat
import subprocess

import pytest

from conftest import BUILD, clean_env

HELPER = BUILD / "tests" / "unit" / "sftp" / "delivery_stdio"
TOKEN = "quillstream" + "abcdefghijklmnopqrstuvwxyz2345"
REFUSED = "quillstream" + "z" * 30
SUMMARY = "[summary for web-01]\n"
FILES = {
    "cert.pub": "ssh-ed25519-cert-v01@openssh.com AAAAtestcertificate user@test\n",
    "known_hosts": "web-01.quillstream ssh-ed25519 AAAAhostkey\n@cert-authority * ssh-ed25519 AAAArelay\n",
    "config": "Host web-01.quillstream\n  HostName web-01\n  ProxyJump qs@relay.test\n",
}


@pytest.fixture
def env(tmp_path):
    assert HELPER.exists(), f"helper missing: {HELPER}"
    fake_ssh = tmp_path / "fake-ssh"
    fake_ssh.write_text(f'#!/bin/sh\nexec "{HELPER}" "$@"\n')
    fake_ssh.chmod(0o755)
    e = clean_env(QS_TEST_TOKEN=TOKEN, HOME=str(tmp_path))
    e["FAKE_SSH"] = str(fake_ssh)
    return e


def run(args, env, cwd, stdin=None):
    return subprocess.run([str(a) for a in args], env=env, cwd=cwd, input=stdin, capture_output=True,
                          timeout=30, text=True)


def sftp_batch(lines, env, cwd):
    batch = cwd / "batch"
    batch.write_text("\n".join(lines) + "\n")
    return run(["sftp", "-D", HELPER, "-b", batch], env, cwd)


def assert_enrollment_dir(d, mode=0o600):
    assert sorted(os.listdir(d)) == sorted(FILES)
    for name, content in FILES.items():
        assert (d / name).read_text() == content
        if mode is not None:
            assert stat.S_IMODE((d / name).stat().st_mode) == mode


def test_sftp_lists_and_fetches_with_the_summary_once(env, tmp_path):
    r = sftp_batch([f"ls -l /{TOKEN}", f"get -r /{TOKEN} got", f"get {TOKEN}/cert.pub one",
                    f"get -r {TOKEN} again"], env, tmp_path)
    assert r.returncode == 0, r.stderr
    assert "-rw------- 0 0 0 63 Jan 01 1970 00:00 cert.pub" in r.stdout
    assert_enrollment_dir(tmp_path / "got")
    assert_enrollment_dir(tmp_path / "again")
    assert (tmp_path / "one").read_text() == FILES["cert.pub"]
    assert r.stderr.count(SUMMARY) == 1, r.stderr


def test_sftp_refusals(env, tmp_path):
    (tmp_path / "local").write_text("x")
    r = sftp_batch(["-ls /", f"-get /{TOKEN}/Config", "-get /etc/passwd", f"-put local /{TOKEN}/x",
                    f"-cd /{REFUSED}", f"-mkdir /{TOKEN}/d", f"-rm /{TOKEN}/config"], env, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [
        'remote readdir("/"): Permission denied',
        f'File "/{TOKEN}/Config" not found.',
        'File "/etc/passwd" not found.',
        f'dest open "/{TOKEN}/x": Permission denied',
        f"realpath /{REFUSED}: Permission denied",
        f'remote mkdir "/{TOKEN}/d": Operation unsupported',
        f'remote delete /{TOKEN}/config: Operation unsupported',
    ]
    assert not (tmp_path / "Config").exists() and not (tmp_path / "passwd").exists()


def test_scp_classic_certificate_directory_and_named_file(env, tmp_path):
    ssh = env["FAKE_SSH"]
    r = run(["scp", "-O", "-S", ssh, f"h:{TOKEN}", "cert"], env, tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "cert").read_text() == FILES["cert.pub"]
    assert "that was only the certificate; `scp -r` fetches config and known_hosts too " \
           "(`quillstream enroll` on web-01 prints the command)" in r.stderr

    r = run(["scp", "-O", "-r", "-S", ssh, f"h:{TOKEN}", "dir"], env, tmp_path)
    assert r.returncode == 0, r.stderr
    assert_enrollment_dir(tmp_path / "dir")
    assert stat.S_IMODE((tmp_path / "dir").stat().st_mode) == 0o700
    assert r.stderr == SUMMARY

    r = run(["scp", "-O", "-S", ssh, f"h:{TOKEN}/config", "."], env, tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "config").read_text() == FILES["config"]
    assert r.stderr == ""


@pytest.mark.parametrize("path,message", [
    (f"{TOKEN}/Config", "quillstream-relay: no such file in the enrollment: Config"),
    ("/etc/passwd", "quillstream-relay: the path must be the enrollment token printed by `quillstream enroll` "
                    "(this is a jump host, not a file server)"),
    (REFUSED, "quillstream-relay: the machine refused the token: not issued here"),
])
def test_scp_classic_failures_arrive_as_a_warning(env, tmp_path, path, message):
    r = run(["scp", "-O", "-S", env["FAKE_SSH"], f"h:{path}", "out"], env, tmp_path)
    assert r.returncode == 1
    assert r.stderr.strip() == message
    assert not (tmp_path / "out").exists()


def test_scp_in_sftp_mode(env, tmp_path):
    r = run(["scp", "-r", "-S", env["FAKE_SSH"], f"h:{TOKEN}", "dir"], env, tmp_path)
    assert r.returncode == 0, r.stderr
    assert_enrollment_dir(tmp_path / "dir")
    assert r.stderr.count(SUMMARY) == 1


def test_exec_script_piped_into_sh(env, tmp_path):
    r = run([HELPER, "--", "h", f"  {TOKEN}\n"], env, tmp_path)
    assert r.returncode == 0 and r.stderr == ""
    sh = run(["sh"], env, tmp_path, stdin=r.stdout)
    assert sh.returncode == 0, sh.stderr
    assert sh.stdout == "ready: ssh web-01.quillstream\n"
    # The script writes the files with the user's umask; the directories are private.
    assert_enrollment_dir(tmp_path / ".ssh" / "quillstream" / "web-01", mode=None)
    assert stat.S_IMODE((tmp_path / ".ssh" / "quillstream" / "web-01").stat().st_mode) == 0o700
    assert (tmp_path / ".ssh" / "config").read_text() == "Include ~/.ssh/quillstream/*/config\n"

    r = run([HELPER, "--", "h", REFUSED], env, tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "quillstream-relay: the machine refused the token: not issued here\n"
